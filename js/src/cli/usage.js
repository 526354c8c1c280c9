// The usage and help texts, word for word the native tool's (src/tool/main.cpp): scripts
// and users see one program whichever build runs.

export const USAGE = `
Usage: halofix [-premul] input.png output.png

Processes each png file and saves the processed version.
The default operation is to dilate color from alpha>0 pixels
to nearby pixels with alpha=0. Using -premul option changes
the operation to pre-multiply colors by alpha instead.

Warning: Destination files are overwritten!

    -premul    pre-multiply colors by alpha instead of dilating

`;

export const HELP = `${USAGE}    -radius N  repeat the dilation N times (1 to 65535, default 1), so that
               color reaches N pixels out, as mip level k needs about 2^k;
               -radius all repeats until every transparent pixel is filled
    -fill mean|smooth
               color beyond the first pixel: mean (default) averages neighbors
               pass by pass; smooth takes a wider average the further out, so
               that small mip levels keep the edge colors; fills every
               transparent pixel unless -radius N limits it to N pixels out
    -compress fast|default|small
               how the PNG is compressed: default is libpng's usual output;
               fast compresses 1.6 to 5.7 times faster, files at most 10
               percent larger, for builds and previews; small takes 2 to 6
               times longer for files 6 to 31 percent smaller on RGBA game
               art, never larger, for what you ship; it writes a palette,
               grey or RGB where that holds the same pixels in fewer bytes:
               about half default's size on palette and grey art, 0.87 times
               the input files there (3 of 108 files larger: dilation adds
               color, or the input was compressed harder)
    -strip     write only the pixels; without it, a PNG input's color space,
               physical size, offsets, text, Exif and other chunks marked
               safe to copy are kept
    -h, --help print this help and exit
    --version  print the version and exit

Input is recognized by content: PNG (any type, 8 or 16 bits), JPEG, BMP,
TGA, PSD, GIF, HDR, Softimage PIC and binary PNM; the output is a PNG.

Batch mode:  halofix [options] -o DIR INPUT...
             halofix [options] -inplace INPUT...
    -o DIR     save every INPUT into DIR as a .png of the same name; a folder
               INPUT is walked for images, which keep their paths under DIR
    -inplace   replace every .png INPUT, and the .png files in folder INPUTs
    -j N       files at once (default: one per CPU); with fewer files than N,
               -compress fast and small spread each large image over the
               spare CPUs (the same bytes for any N); in a single run, the
               CPUs a large image may use
    -mem MB    memory the images in flight may take together, in MiB (default:
               half of what the machine or container allows); a larger file
               runs alone
    -q         print nothing when all goes well: errors stay, and with -check
               the files that would change; the totals only after those
    -shard K/N only the files whose output path hashes to K of N shares,
               to split one tree between N machines; -shard slurm takes K
               and N from a Slurm job array, -shard k8s/N takes K from a
               Kubernetes Indexed Job
  e.g. halofix -radius 8 -o build/sprites art/sprites
       halofix -compress small -inplace -q release/textures
         (smaller than default always, than the files there mostly)
Batch mode never rewrites a file for nothing: an output that already holds the
very bytes, and in place a file whose pixels would not change (unless -compress
or -strip asks for a new encoding), is left as it was, its time kept.

In a build:
    -check     write nothing; name each file whose output would change (its
               pixels differ, or it is missing) and give the totals; exit
               status 0 if none would change, 1 if some would, 2 on errors
    -update    with -o: skip each input whose output is up to date (made from
               these bytes, with these options and this version, and not
               changed since), as DIR/.halofix-state records it; a fresh
               clone or a restored copy of DIR is checked by content
    -prune     with -o: remove the outputs that earlier runs made whose
               inputs are gone (only files this tool made)
    -stamp FILE
               touch FILE when an output changed (or FILE is missing): what a
               build makes from the outputs depends on it
    -exclude PATTERN
               leave out the files whose path under the named folder (or
               -base) matches the glob: * and ? within a folder, ** any depth
    -json      a JSON object for each input on standard output (what was done,
               sizes, pixels filled, the halo with -measure); every other
               line goes to standard error
    -measure   the halo before and after on each file's line (summed over
               scales 2, 4, 8 and 16, and at 16), and the scales where it
               rises; dilate only
    -files-from FILE
               the INPUTs named in FILE too, one a line ('-': standard input)
    -0         with -files-from: each name ends with a NUL byte, as
               'git diff -z' and 'find -print0' write them
    -base DIR  with -o: each output named by its input's path relative to DIR,
               so that a/tiles.png and b/tiles.png land apart
    -opaque skip|write
               with -o, skip: write no image without a fully transparent pixel
               (nothing to fix); write (default): write it as any other
  e.g. git diff --name-only -z --diff-filter=d HEAD -- '*.png' |
         halofix -0 -files-from - -base . -update -o build/art

Options count only before the file names, and anything after the output name is
ignored: 'halofix in.png out.png -premul' dilates, and 'halofix in.png -premul
out.png' writes a file named -premul. Any other option among the file names
(-o, -radius 8, ...) is an error, so that 'halofix *.png -o out' cannot take a
file for the output. '--' ends the options: a name after it that begins with
'-' is a file name.

`;
