// The command line, messages and exit statuses, run on the real binary.
#include "expected.h"
#include "fixtures.h"
#include "pixel_ops.h"
#include "png_reader.h"
#include "run_tool.h"
#include "smooth_fill.h"
#include "temp_dir.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Runs the halofix binary in a temporary folder and compares its exit status, its output streams
// and the files it leaves with exact expectations. The Cli fixture gives each test a fresh folder
// with one small image, and run() starts the tool there, so that relative names in the arguments
// resolve in it and appear in messages as typed. Expected text is put together from banner, usage,
// help and summary(). Expected pixels come from calling the pixel functions directly on a copy of
// the input, so those tests prove which operation the options select, not the arithmetic of the
// operation itself.
const std::string usage =
    "\nUsage: halofix [-premul] input.png output.png\n\n"
    "Processes each png file and saves the processed version.\n"
    "The default operation is to dilate color from alpha>0 pixels\n"
    "to nearby pixels with alpha=0. Using -premul option changes\n"
    "the operation to pre-multiply colors by alpha instead.\n\n"
    "Warning: Destination files are overwritten!\n\n"
    "    -premul    pre-multiply colors by alpha instead of dilating\n\n";

// Built from usage, so usage must stay above it: constants in one source file are initialized from
// top to bottom, and a reversed order would read a string not yet constructed. The -h and --help
// rows compare the whole text after the banner, so a changed space or line break in the tool's
// help fails them until the same change is made here.
const std::string help = usage +
                         "    -radius N  repeat the dilation N times (1 to 65535, default 1), so that\n"
                         "               color reaches N pixels out, as mip level k needs about 2^k;\n"
                         "               -radius all repeats until every transparent pixel is filled\n"
                         "    -fill mean|smooth\n"
                         "               color beyond the first pixel: mean (default) averages neighbors\n"
                         "               pass by pass; smooth takes a wider average the further out, so\n"
                         "               that small mip levels keep the edge colors; fills every\n"
                         "               transparent pixel unless -radius N limits it to N pixels out\n"
                         "    -compress fast|default|small\n"
                         "               how the PNG is compressed: default is libpng's usual output;\n"
                         "               fast compresses 1.6 to 5.7 times faster, files at most 10\n"
                         "               percent larger, for builds and previews; small takes 2 to 6\n"
                         "               times longer for files 6 to 31 percent smaller on RGBA game\n"
                         "               art, never larger, for what you ship; it writes a palette,\n"
                         "               grey or RGB where that holds the same pixels in fewer bytes:\n"
                         "               about half default's size on palette and grey art, 0.87 times\n"
                         "               the input files there (3 of 108 files larger: dilation adds\n"
                         "               color, or the input was compressed harder)\n"
                         "    -strip     write only the pixels; without it, a PNG input's color space,\n"
                         "               physical size, offsets, text, Exif and other chunks marked\n"
                         "               safe to copy are kept\n"
                         "    -h, --help print this help and exit\n"
                         "    --version  print the version and exit\n"
                         "\n"
                         "Input is recognized by content: PNG (any type, 8 or 16 bits), JPEG, BMP,\n"
                         "TGA, PSD, GIF, HDR, Softimage PIC and binary PNM; the output is a PNG.\n"
                         "\n"
                         "Batch mode:  halofix [options] -o DIR INPUT...\n"
                         "             halofix [options] -inplace INPUT...\n"
                         "    -o DIR     save every INPUT into DIR as a .png of the same name; a folder\n"
                         "               INPUT is walked for images, which keep their paths under DIR\n"
                         "    -inplace   replace every .png INPUT, and the .png files in folder INPUTs\n"
                         "    -j N       files at once (default: one per CPU); with fewer files than N,\n"
                         "               -compress fast and small spread each large image over the\n"
                         "               spare CPUs (the same bytes for any N); in a single run, the\n"
                         "               CPUs a large image may use\n"
                         "    -mem MB    memory the images in flight may take together, in MiB (default:\n"
                         "               half of what the machine or container allows); a larger file\n"
                         "               runs alone\n"
                         "    -q         print nothing when all goes well: errors stay, and with -check\n"
                         "               the files that would change; the totals only after those\n"
                         "    -shard K/N only the files whose output path hashes to K of N shares,\n"
                         "               to split one tree between N machines; -shard slurm takes K\n"
                         "               and N from a Slurm job array, -shard k8s/N takes K from a\n"
                         "               Kubernetes Indexed Job\n"
                         "  e.g. halofix -radius 8 -o build/sprites art/sprites\n"
                         "       halofix -compress small -inplace -q release/textures\n"
                         "         (smaller than default always, than the files there mostly)\n"
                         "Batch mode never rewrites a file for nothing: an output that already holds the\n"
                         "very bytes, and in place a file whose pixels would not change (unless -compress\n"
                         "or -strip asks for a new encoding), is left as it was, its time kept.\n"
                         "\n"
                         "In a build:\n"
                         "    -check     write nothing; name each file whose output would change (its\n"
                         "               pixels differ, or it is missing) and give the totals; exit\n"
                         "               status 0 if none would change, 1 if some would, 2 on errors\n"
                         "    -update    with -o: skip each input whose output is up to date (made from\n"
                         "               these bytes, with these options and this version, and not\n"
                         "               changed since), as DIR/.halofix-state records it; a fresh\n"
                         "               clone or a restored copy of DIR is checked by content\n"
                         "    -prune     with -o: remove the outputs that earlier runs made whose\n"
                         "               inputs are gone (only files this tool made)\n"
                         "    -stamp FILE\n"
                         "               touch FILE when an output changed (or FILE is missing): what a\n"
                         "               build makes from the outputs depends on it\n"
                         "    -exclude PATTERN\n"
                         "               leave out the files whose path under the named folder (or\n"
                         "               -base) matches the glob: * and ? within a folder, ** any depth\n"
                         "    -json      a JSON object for each input on standard output (what was done,\n"
                         "               sizes, pixels filled, the halo with -measure); every other\n"
                         "               line goes to standard error\n"
                         "    -measure   the halo before and after on each file's line (summed over\n"
                         "               scales 2, 4, 8 and 16, and at 16), and the scales where it\n"
                         "               rises; dilate only\n"
                         "    -files-from FILE\n"
                         "               the INPUTs named in FILE too, one a line ('-': standard input)\n"
                         "    -0         with -files-from: each name ends with a NUL byte, as\n"
                         "               'git diff -z' and 'find -print0' write them\n"
                         "    -base DIR  with -o: each output named by its input's path relative to DIR,\n"
                         "               so that a/tiles.png and b/tiles.png land apart\n"
                         "    -opaque skip|write\n"
                         "               with -o, skip: write no image without a fully transparent pixel\n"
                         "               (nothing to fix); write (default): write it as any other\n"
                         "  e.g. git diff --name-only -z --diff-filter=d HEAD -- '*.png' |\n"
                         "         halofix -0 -files-from - -base . -update -o build/art\n"
                         "\n"
                         "Options count only before the file names, and anything after the output name is\n"
                         "ignored: 'halofix in.png out.png -premul' dilates, and 'halofix in.png -premul\n"
                         "out.png' writes a file named -premul. Any other option among the file names\n"
                         "(-o, -radius 8, ...) is an error, so that 'halofix *.png -o out' cannot take a\n"
                         "file for the output. '--' ends the options: a name after it that begins with\n"
                         "'-' is a file name.\n"
                         "\n";

// The line a successful single run prints after the banner. Names are repeated exactly as given on
// the command line, and op is "dilate" or "premul": summary("in.png", "premul", "pm.png") gives
// "in.png processed (premul) and saved as pm.png". Radius, fill and compression leave no trace in
// it, so tests of those options must look at the output file.
std::string summary(const std::string& in, const std::string& op, const std::string& out) {
    return in + " processed (" + op + ") and saved as " + out + "\n";
}

// A folder with a 4 × 3 RGBA image, in.png, to run the tool in.
class Cli : public testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this runs once per test and no file
    // made by one test is seen by another.
    void SetUp() override {
        source = random_rgba(4, 3, 42);
        write_rgba_png(dir.file("in.png"), source, 4, 3);
        // Read back from disk rather than kept from the encoder, so that later comparisons are
        // with the very bytes the tool was given.
        input_bytes = read_file(dir.file("in.png"));
    }
    // For runs with the streams kept apart and the tool started directly. Tests that need a
    // wrapper or merged streams change the options from run_in() and call run_halofix()
    // themselves.
    RunResult run(const std::vector<std::string>& args) { return run_halofix(args, run_in(dir.path())); }

    TempDir dir;
    // Four bytes a pixel in the order red, green, blue, alpha, so 4 × 3 × 4 = 48 values; pixel n
    // starts at index 4n and its alpha is at 4n + 3.
    Pixels source;
    // Compared after runs that must be refused, to show that the input was not rewritten.
    std::string input_bytes;
};

// One command line and all that it must produce. Both streams are compared whole, not searched, so
// an extra line on either one fails the row.
struct ArgsCase {
    // Used only in the failure trace, to tell which row went wrong.
    const char* name;
    // The words after the program name; an empty list is a run without arguments.
    std::vector<std::string> args;
    // 0 where usage, help or the version is printed, 1 for errors, and 2 for errors on a command
    // line with -check, where 1 is kept for "some files would change".
    int status;
    // Starts with the banner in the rows without -json. With -json standard output is left for the
    // JSON objects, so the banner moves to err and this is empty.
    std::string out;
    std::string err;
};

// The rows share one folder, which works because no row may write to it. A row that leaves a file
// behind also fails the rows after it, so a command line that succeeds in saving belongs in
// another test.
TEST_F(Cli, ArgumentsThatStopBeforeAnyFileIsTouched) {
    // Several rows fix which of two problems is reported. "-radius 2 -premul" names no file, yet
    // gives the conflict and not the usage; "-radius 0 -radius 4" stops at the first bad value
    // although a later -radius normally replaces an earlier one. The numbers sit at the edges:
    // 65536 is one above the highest radius, and 99999999999999999999 is beyond 2^64, about 1.8 ×
    // 10^19, so a parser that wrapped around instead of refusing would be caught.
    const ArgsCase cases[] = {
        {"no arguments", {}, 0, banner + usage, ""},
        {"only -premul", {"-premul"}, 0, banner + usage, ""},
        {"one file", {"in.png"}, 0, banner + usage, ""},
        {"-premul and one file", {"-premul", "in.png"}, 0, banner + usage, ""},
        {"-h", {"-h", "in.png", "out.png"}, 0, banner + help, ""},
        {"--help after -premul", {"-premul", "--help"}, 0, banner + help, ""},
        {"--version", {"--version", "in.png", "out.png"}, 0, banner, ""},
        {"-radius and one file", {"-radius", "3", "in.png"}, 0, banner + usage, ""},
        {"-radius without value", {"-radius"}, 1, banner, "Error: -radius needs a value\n"},
        {"-radius value missing at the end", {"-radius", "2", "-radius"}, 1, banner,
         "Error: -radius needs a value\n"},
        {"-radius takes the next word", {"-radius", "in.png", "out.png"}, 1, banner,
         "Error: invalid radius in.png\n"},
        {"radius zero", {"-radius", "0", "in.png", "out.png"}, 1, banner, "Error: invalid radius 0\n"},
        {"radius zeros", {"-radius", "000", "in.png", "out.png"}, 1, banner, "Error: invalid radius 000\n"},
        {"radius too large", {"-radius", "65536", "in.png", "out.png"}, 1, banner,
         "Error: invalid radius 65536\n"},
        {"radius far too large", {"-radius", "99999999999999999999", "in.png", "out.png"}, 1, banner,
         "Error: invalid radius 99999999999999999999\n"},
        {"radius with sign", {"-radius", "+3", "in.png", "out.png"}, 1, banner, "Error: invalid radius +3\n"},
        {"negative radius", {"-radius", "-3", "in.png", "out.png"}, 1, banner, "Error: invalid radius -3\n"},
        {"radius with suffix", {"-radius", "3px", "in.png", "out.png"}, 1, banner,
         "Error: invalid radius 3px\n"},
        {"radius with space", {"-radius", " 3", "in.png", "out.png"}, 1, banner, "Error: invalid radius  3\n"},
        {"empty radius", {"-radius", "", "in.png", "out.png"}, 1, banner, "Error: invalid radius \n"},
        {"radius ALL", {"-radius", "ALL", "in.png", "out.png"}, 1, banner, "Error: invalid radius ALL\n"},
        {"invalid radius before a valid one", {"-radius", "0", "-radius", "4", "in.png", "out.png"}, 1, banner,
         "Error: invalid radius 0\n"},
        {"radius after -premul", {"-premul", "-radius", "2", "in.png", "out.png"}, 1, banner,
         "Error: -radius applies to dilate only\n"},
        {"-premul after radius", {"-radius", "all", "-premul", "in.png", "out.png"}, 1, banner,
         "Error: -radius applies to dilate only\n"},
        {"conflict comes before usage", {"-radius", "2", "-premul"}, 1, banner,
         "Error: -radius applies to dilate only\n"},
        {"-fill without value", {"-fill"}, 1, banner, "Error: -fill needs a value\n"},
        {"-fill takes the next word", {"-fill", "in.png", "out.png"}, 1, banner, "Error: invalid fill in.png\n"},
        {"fill in capitals", {"-fill", "Smooth", "in.png", "out.png"}, 1, banner, "Error: invalid fill Smooth\n"},
        {"empty fill", {"-fill", "", "in.png", "out.png"}, 1, banner, "Error: invalid fill \n"},
        {"fill after -premul", {"-premul", "-fill", "smooth", "in.png", "out.png"}, 1, banner,
         "Error: -fill applies to dilate only\n"},
        {"-premul after fill mean", {"-fill", "mean", "-premul", "in.png", "out.png"}, 1, banner,
         "Error: -fill applies to dilate only\n"},
        {"-fill and one file", {"-fill", "smooth", "in.png"}, 0, banner + usage, ""},
        {"-compress without value", {"-compress"}, 1, banner, "Error: -compress needs a value\n"},
        {"-compress value missing at the end", {"-compress", "fast", "-compress"}, 1, banner,
         "Error: -compress needs a value\n"},
        {"-compress takes the next word", {"-compress", "in.png", "out.png"}, 1, banner,
         "Error: invalid compression in.png\n"},
        {"compression in capitals", {"-compress", "FAST", "in.png", "out.png"}, 1, banner,
         "Error: invalid compression FAST\n"},
        {"compression as a number", {"-compress", "9", "in.png", "out.png"}, 1, banner,
         "Error: invalid compression 9\n"},
        {"empty compression", {"-premul", "-compress", "", "in.png", "out.png"}, 1, banner,
         "Error: invalid compression \n"},
        {"-compress and one file", {"-compress", "small", "in.png"}, 0, banner + usage, ""},
        {"misspelt option", {"-premull", "in.png", "out.png"}, 1, banner, "Error: unknown option -premull\n"},
        {"bare dash", {"-", "out.png"}, 1, banner, "Error: unknown option -\n"},
        {"double-dash option", {"--premul", "in.png", "out.png"}, 1, banner, "Error: unknown option --premul\n"},
        {"unknown after -premul", {"-premul", "-x"}, 1, banner, "Error: unknown option -x\n"},
        {"same name", {"in.png", "in.png"}, 1, banner, "Error: In-place conversion is not supported.\n"},
        {"same name but case", {"-premul", "in.png", "IN.PNG"}, 1, banner,
         "Error: In-place conversion is not supported.\n"},
        {"same missing name but case", {"a.png", "A.PNG"}, 1, banner,
         "Error: In-place conversion is not supported.\n"},
        {"missing input", {"missing.png", "out.png"}, 1, banner, "Error: invalid image size (0,0)\n"},
        {"empty input name", {"", "out.png"}, 1, banner, "Error: invalid image size (0,0)\n"},
        {"not an image", {"notes.txt", "out.png"}, 1, banner, "Error: invalid image size (0,0)\n"},
        {"a folder as input", {".", "out.png"}, 1, banner, "Error: invalid image size (0,0)\n"},
        // halofix *.png -o out, in a folder of in.png and notes.txt: one mistyped word
        // must not turn a second input into the output.
        {"-o after the names", {"in.png", "notes.txt", "-o", "out"}, 1, banner,
         "Error: options go before the file names: -o\n"},
        {"-o as the output name", {"in.png", "-o", "out"}, 1, banner, "Error: options go before the file names: -o\n"},
        {"the first batch option is named", {"in.png", "x.png", "y.png", "-j", "2", "-inplace"}, 1, banner,
         "Error: options go before the file names: -j\n"},
        {"-q after the inputs of a batch", {"-o", "out", "in.png", "-q"}, 1, banner,
         "Error: options go before the file names: -q\n"},
        {"-inplace after the names", {"in.png", "x.png", "-inplace"}, 1, banner,
         "Error: options go before the file names: -inplace\n"},
        {"-mem after the names", {"-inplace", "in.png", "-mem", "9"}, 1, banner,
         "Error: options go before the file names: -mem\n"},
        {"-shard after the names", {"-o", "out", "in.png", "-shard", "0/2"}, 1, banner,
         "Error: options go before the file names: -shard\n"},
        // Processing options too: -radius after the names would be silently dropped.
        {"-radius after a batch's names", {"-o", "out", "in.png", "-radius", "8"}, 1, banner,
         "Error: options go before the file names: -radius\n"},
        {"-radius after the output name", {"in.png", "out.png", "-radius", "8"}, 1, banner,
         "Error: options go before the file names: -radius\n"},
        {"-fill as the output name", {"in.png", "-fill", "smooth"}, 1, banner,
         "Error: options go before the file names: -fill\n"},
        {"-compress among a batch's names", {"-inplace", "in.png", "-compress", "small"}, 1, banner,
         "Error: options go before the file names: -compress\n"},
        {"-premul among a batch's names", {"-o", "out", "in.png", "-premul"}, 1, banner,
         "Error: options go before the file names: -premul\n"},
        {"--help among the names", {"in.png", "out.png", "--help"}, 1, banner,
         "Error: options go before the file names: --help\n"},
        {"-- ends the options", {"--", "-premul", "out.png"}, 1, banner, "Error: invalid image size (0,0)\n"},
        {"-- among the names is a name", {"-o", "out", "in.png", "--", "-q"}, 1, banner,
         "Error: options go before the file names: -q\n"},
        {"empty output folder", {"-o", "", "in.png"}, 1, banner, "Error: -o needs a folder name\n"},
        // The build-step options: where each applies, and -check's status for errors.
        {"-update without -o", {"-update", "-inplace", "in.png"}, 1, banner, "Error: -update needs -o DIR\n"},
        {"-base in a single run", {"-base", ".", "in.png", "out.png"}, 1, banner, "Error: -base needs -o DIR\n"},
        {"-opaque skip in place", {"-opaque", "skip", "-inplace", "in.png"}, 1, banner,
         "Error: -opaque skip needs -o DIR\n"},
        {"-opaque unknown", {"-opaque", "keep", "-o", "out", "in.png"}, 1, banner,
         "Error: invalid -opaque keep (skip or write)\n"},
        {"-files-from in a single run", {"-files-from", "list", "in.png", "out.png"}, 1, banner,
         "Error: -files-from needs -o DIR or -inplace\n"},
        {"-files-from without a name", {"-files-from", "", "-o", "out"}, 1, banner,
         "Error: -files-from needs a file name ('-' for standard input)\n"},
        {"-0 without a list", {"-0", "-o", "out", "in.png"}, 1, banner, "Error: -0 applies to -files-from only\n"},
        {"-measure with -premul", {"-premul", "-measure", "in.png", "out.png"}, 1, banner,
         "Error: -measure applies to dilate only\n"},
        {"-check after the names", {"-o", "out", "in.png", "-check"}, 1, banner,
         "Error: options go before the file names: -check\n"},
        {"a bad option with -check: status 2", {"-check", "-radius", "0", "in.png", "out.png"}, 2, banner,
         "Error: invalid radius 0\n"},
        {"-check found past an option's value", {"-o", "-check", "-check", "-x", "in.png"}, 2, banner,
         "Error: unknown option -x\n"},
        {"-json sends the lines to standard error", {"-json", "-radius", "0", "in.png", "out.png"}, 1, "",
         banner + "Error: invalid radius 0\n"},
        // The PNG and the messages would be mixed into one broken stream.
        {"standard output as the output", {"in.png", "/dev/stdout"}, 1, banner,
         "Error: /dev/stdout is standard output, where messages go: give a file or a pipe such as >(consumer)\n"},
        {"standard error as the output", {"in.png", "/dev/stderr"}, 1, banner,
         "Error: /dev/stderr is standard error, where messages go: give a file or a pipe such as >(consumer)\n"},
    };
    // Must exist before the loop: it is the input that is no image, the second name in the row
    // with a misplaced -o, and part of the folder listing expected after each row.
    write_file(dir.file("notes.txt"), "just some text, not an image\n");
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.args);
        // EXPECT rather than ASSERT, so that one failing row does not hide the results of the
        // rest.
        EXPECT_EQ(result.exit_status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        // The full listing catches any new entry, be it an output, a leftover temporary file or
        // the folder "out" that the batch rows name: a refused command line must not even create
        // the folder.
        EXPECT_EQ(list_folder(dir.path()), "in.png notes.txt");
        // The listing shows names only. This catches a run that overwrote in.png under its own
        // name, which the "same name" rows ask for.
        EXPECT_EQ(read_file(dir.file("in.png")), input_bytes);
    }
}

// The names differ as text here but lead to one file, so comparing the strings, even without
// regard to case, is not enough to refuse these runs. The tool has to find out whether both names
// mean the same file.
TEST_F(Cli, RefusesAnotherNameForTheInputFile) {
    // The target of a symbolic link is resolved from the folder the link is in, so the bare
    // "in.png" points at the fixture's image. ASSERT, because without the link the rows that use
    // it would test a missing file instead.
    ASSERT_EQ(symlink("in.png", dir.file("link.png").c_str()), 0);
    // A hard link is a second directory entry for the same file. Resolving the path does not
    // reveal it, as neither name leads to the other; only the identity of the file does.
    ASSERT_EQ(link(dir.file("in.png").c_str(), dir.file("hard.png").c_str()), 0);
    // A relative detour, an absolute path, a symbolic link on either side, and a hard link as the
    // input. The last row has -premul in front, so the refusal is tested for both operations.
    const std::vector<std::vector<std::string>> cases = {
        {"./in.png", "in.png"},
        {"in.png", dir.file("in.png")},
        {"in.png", "link.png"},
        {"link.png", "in.png"},
        {"-premul", "hard.png", "in.png"},
    };
    for (const auto& args : cases) {
        // The two file names are the last two words whatever options come first: in the -premul
        // row, size 3 gives args[1], "hard.png", and then "in.png". A row needs at least two
        // words, or the unsigned subtraction wraps around.
        SCOPED_TRACE(args[args.size() - 2] + " -> " + args.back());
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, "Error: In-place conversion is not supported.\n");
        // Looking at in.png is enough for every row, since writing through a link would change the
        // same contents.
        EXPECT_EQ(read_file(dir.file("in.png")), input_bytes);
    }
}

// Standard output as a pipe, as `halofix in.png /dev/stdout | consumer` makes it: the PNG
// would reach the consumer with the banner and the summary line inside it.
TEST_F(Cli, RefusesThePipeOfItsOwnMessagesAsTheOutput) {
    RunOptions options = run_in(dir.path());
    // With bash -c, the first word after the script becomes $0 and the others "$@", so the script
    // runs the tool's path with its arguments unchanged, spaces included. Without pipefail the
    // status would be that of wc, which is 0, and the tool's 1 would be lost. wc -c turns whatever
    // went down the pipe into a byte count, so stray PNG data would show as a larger number.
    options.wrapper = {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | wc -c"};
    const RunResult result = run_halofix({"in.png", "/dev/stdout"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, std::to_string(banner.size()) + "\n");  // the banner alone went down the pipe
    // The pipe carries standard output only, so the error message bypasses wc and arrives here as
    // text.
    EXPECT_EQ(result.err, "Error: /dev/stdout is standard output, where messages go: give a file or a pipe such as "
                          ">(consumer)\n");
}

// The blocks share one folder, so each writes to a different name: an output left by an earlier
// block cannot make a later check pass.
TEST_F(Cli, OptionsCountOnlyBeforeTheFileNames) {
    {
        SCOPED_TRACE("trailing -premul is ignored");
        // The "dilate" in the expected summary is the proof: had the trailing word counted as an
        // option, it would read "premul".
        const RunResult result = run({"in.png", "first.png", "-premul"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("in.png", "dilate", "first.png"));
        EXPECT_EQ(result.err, "");
    }
    {
        SCOPED_TRACE("-premul between the names is the output path");
        // Only the first two names matter here, so "-premul" becomes the output and "out.png" is
        // ignored. Other options in that place, such as -o or -fill, are refused, as is -premul
        // after the inputs of a batch; the table above has those rows.
        const RunResult result = run({"in.png", "-premul", "out.png"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("in.png", "dilate", "-premul"));
        // The name is joined to the folder's path, so the leading dash means nothing to the check.
        EXPECT_TRUE(file_exists(dir.file("-premul")));
        EXPECT_FALSE(file_exists(dir.file("out.png")));
    }
    {
        SCOPED_TRACE("after '--', a batch option is a name like any other");
        // The same words without the leading "--" would be an error, because -o would be taken for
        // an option placed after the names. Here "-o" and "x" are just words after the output name
        // and are ignored.
        const RunResult result = run({"--", "in.png", "second.png", "-o", "x"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("in.png", "dilate", "second.png"));
    }
    {
        SCOPED_TRACE("a name that begins with a dash, after '--'");
        // A copy of the valid image, so that a failure can only come from how the name is read.
        write_file(dir.file("-dash.png"), input_bytes);
        // An option in front of "--" still counts, which the "premul" in the summary confirms,
        // while both names after it keep their dashes.
        const RunResult result = run({"-premul", "--", "-dash.png", "-out.png"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("-dash.png", "premul", "-out.png"));
        EXPECT_TRUE(file_exists(dir.file("-out.png")));
    }
    {
        SCOPED_TRACE("repeated -premul");
        const RunResult result = run({"-premul", "-premul", "in.png", "pm.png"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("in.png", "premul", "pm.png"));
        EXPECT_EQ(result.err, "");
        const PngFile png = read_png(dir.file("pm.png"));
        // Steps from pixel to pixel and compares red and alpha. The product is at most 255 × 255 =
        // 65025, computed as int, and the division drops the remainder: red 200 with alpha 128
        // gives 25600 / 255 = 100. If giving the option twice multiplied twice, it would be 100 ×
        // 128 / 255 = 50, so this shows that the repetition has no effect. Alpha must stay as it
        // was.
        for (std::size_t i = 0; i < source.size(); i += 4) {
            EXPECT_EQ(png.rgba[i], source[i] * source[i + 3] / 255) << "pixel " << i / 4;
            EXPECT_EQ(png.rgba[i + 3], source[i + 3]);
        }
    }
}

// The sprite is nearly empty so that the number of passes shows. In a width of 16, pixel 5 is in
// row 0, column 5, and pixels 70 and 71 are in row 4, columns 6 and 7. Column 15 is 8 columns from
// the nearest color, so 2 or 3 passes cannot reach it, and only filling to the end does.
TEST_F(Cli, RadiusRepeatsTheDilationAndKeepsTheSummary) {
    Pixels sprite(16 * 9 * 4, 0);
    for (std::size_t i : {5u, 70u, 71u}) {
        // Red is the pixel's own index, 5, 70 or 71, so the three sources differ and it matters
        // which of them a filled pixel took its color from.
        sprite[i * 4] = static_cast<std::uint8_t>(i);
        sprite[i * 4 + 1] = 200;
        sprite[i * 4 + 2] = 33;
        // Half transparent on purpose: any alpha above 0 makes a pixel a source of color, not just
        // full opacity.
        sprite[i * 4 + 3] = 128;
    }
    write_rgba_png(dir.file("sprite.png"), sprite, 16, 9);

    const RunResult plain = run({"sprite.png", "plain.png"});
    const RunResult one = run({"-radius", "1", "sprite.png", "one.png"});
    EXPECT_EQ(one.out, banner + summary("sprite.png", "dilate", "one.png"));
    // Compares whole files, not only pixels: naming the default radius must not change the
    // encoding either.
    EXPECT_EQ(read_file(dir.file("one.png")), read_file(dir.file("plain.png")));

    // Leading zeros are accepted in "0003", though "000" is refused elsewhere as zero. 65535 is
    // expected to equal all_passes because a 16 × 9 image is full long before that many passes.
    // The last row shows that a later -radius replaces an earlier one, even after "all".
    const struct {
        std::vector<std::string> options;
        int passes;
    } cases[] = {
        {{"-radius", "2"}, 2},
        {{"-radius", "0003"}, 3},
        {{"-radius", "65535"}, all_passes},
        {{"-radius", "all"}, all_passes},
        {{"-radius", "all", "-radius", "2"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        // The names go in last because options count only in front of them.
        args.insert(args.end(), {"sprite.png", "out.png"});
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("sprite.png", "dilate", "out.png"));
        EXPECT_EQ(result.err, "");
        // A fresh copy for each case, as the dilation works in place and would otherwise add its
        // passes to those of the case before.
        Pixels expected = sprite;
        dilate_colors_repeated(expected.data(), 16, 9, c.passes);
        // Each case overwrites the same out.png, so the status and summary checks above matter
        // too: a run that saved nothing would leave the previous case's file to be read here.
        EXPECT_EQ(read_png(dir.file("out.png")).rgba, expected);
    }
}

// -fill smooth reaches every pixel unless -radius says otherwise; -fill mean and
// -radius 1 -fill smooth write the default's bytes.
TEST_F(Cli, FillChoosesTheColourBeyondTheRing) {
    const Pixels sprite = make_image("atlas", 40, 27, 3);
    write_rgba_png(dir.file("sprite.png"), sprite, 40, 27);
    // ASSERT, because the comparisons with the default's bytes mean nothing if this first run
    // fails.
    ASSERT_EQ(run({"sprite.png", "plain.png"}).exit_status, 0);
    const std::string default_bytes = read_file(dir.file("plain.png"));
    // Returns the expected pixels for a number of passes. It copies the sprite on each call, since
    // the fill changes its buffer; 40 * 4 is the 160 bytes of one row.
    const auto smooth = [&sprite](int passes) {
        Pixels pixels = sprite;
        dilate_colors_smooth(pixels.data(), 40, 27, 40 * 4, passes);
        return pixels;
    };
    // With one pass nothing lies beyond the first pixel, so smooth at radius 1 has to equal the
    // default, while smooth without a radius must go on until the image is full. -fill and -radius
    // may come in either order.
    const struct {
        std::vector<std::string> options;
        // Left empty in the rows with default_output set, where it is not read.
        Pixels expected;
        // Chooses the comparison: the whole file against the default's bytes, or only the decoded
        // pixels against expected.
        bool default_output;
    } cases[] = {
        {{"-fill", "mean"}, {}, true},
        {{"-radius", "1", "-fill", "smooth"}, {}, true},
        {{"-fill", "smooth"}, smooth(all_passes), false},
        {{"-fill", "smooth", "-radius", "all"}, smooth(all_passes), false},
        {{"-radius", "3", "-fill", "smooth"}, smooth(3), false},
        {{"-fill", "smooth", "-fill", "mean", "-radius", "3"}, [&sprite] {
             // The lambda is called on the spot to fill in the row. The later "mean" replaces
             // "smooth", so the result must be that of three plain passes, with the radius still
             // in force.
             Pixels pixels = sprite;
             dilate_colors_repeated(pixels.data(), 40, 27, 3);
             return pixels;
         }(), false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"sprite.png", "out.png"});
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, banner + summary("sprite.png", "dilate", "out.png"));
        EXPECT_EQ(result.err, "");
        if (c.default_output) {
            EXPECT_EQ(read_file(dir.file("out.png")), default_bytes);
        } else {
            EXPECT_EQ(read_png(dir.file("out.png")).rgba, c.expected);
        }
    }
}

// The parent folder does not exist and the tool must not create it. The failure appears only when
// saving, after the image has been read and processed, so this guards against a summary printed
// too early.
TEST_F(Cli, ReportsAFailedSaveWithoutASummary) {
    const RunResult result = run({"in.png", "no/such/folder/out.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner);
    EXPECT_EQ(result.err, "Error saving image to file no/such/folder/out.png\n");
    // Neither a folder "no" nor a temporary file may remain.
    EXPECT_EQ(list_folder(dir.path()), "in.png");
}

TEST_F(Cli, TooWideForLibpngEndsWithItsErrorAndKeepsTheOldOutput) {
    // One more than 1,000,000, the widest image libpng accepts by default. A height of 1 keeps the
    // pixels at about 4 MB.
    const int width = 1000001;
    write_rgba_png(dir.file("wide.png"), Pixels(static_cast<std::size_t>(width) * 4, 0), width, 1);
    // The content need not be an image; it only has to be recognizable afterwards. A tool that
    // opened its destination before knowing that it could finish would have emptied this file.
    write_file(dir.file("out.png"), "old output");
    const RunResult result = run({"wide.png", "out.png"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner);
    // Only the prefix is searched for, because the words after it come from libpng and can differ
    // between its versions. The full text is printed if the check fails.
    EXPECT_NE(result.err.find("libpng ERROR: "), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dir.file("out.png")), "old output");
    // No partly written file may be left beside the old output.
    EXPECT_EQ(list_folder(dir.path()), "in.png out.png wide.png");
}

// Every level writes the same pixels with the same summary; the default level writes
// exactly what libpng writes at its defaults, byte for byte.
TEST_F(Cli, CompressLevelsKeepThePixelsAndDefaultKeepsLibpngsBytes) {
    Pixels sprite = random_rgba(45, 31, 8);
    write_rgba_png(dir.file("sprite.png"), sprite, 45, 31);
    // Both expected results start from their own copy of the sprite, because the pixel functions
    // change the buffer they are given and the second must not build on the first.
    Pixels dilated = sprite;
    dilate_colors(dilated.data(), 45, 31);
    Pixels premultiplied = sprite;
    premultiply_alpha(premultiplied.data(), 45, 31);
    // Encoded from the dilated pixels, not from the sprite, since those are what a default run
    // saves.
    const std::string libpng_bytes = libpng_default_bytes(dilated, 45, 31);

    // The pointers refer to the buffers above, which outlive the loop. exact_bytes is null for
    // fast and small, where the pixels are promised but not the encoding. "small" followed by
    // "default" must give libpng's bytes again: the last level wins and nothing of the first
    // remains.
    const struct {
        std::vector<std::string> options;
        const Pixels* expected;
        const std::string* exact_bytes;
    } cases[] = {
        {{}, &dilated, &libpng_bytes},
        {{"-compress", "default"}, &dilated, &libpng_bytes},
        {{"-compress", "small", "-compress", "default"}, &dilated, &libpng_bytes},
        {{"-compress", "fast"}, &dilated, nullptr},
        {{"-compress", "small"}, &dilated, nullptr},
        {{"-premul", "-compress", "fast"}, &premultiplied, nullptr},
        {{"-compress", "small", "-premul"}, &premultiplied, nullptr},
        {{"-compress", "fast", "-radius", "1"}, &dilated, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"sprite.png", "out.png"});
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        // The operation is told from the address of the expected buffer, not from its contents. A
        // new row must point at one of these two buffers; one pointing at a copy of premultiplied
        // would be taken for a dilation.
        const bool premul = c.expected == &premultiplied;
        EXPECT_EQ(result.out, banner + summary("sprite.png", premul ? "premul" : "dilate", "out.png"));
        EXPECT_EQ(result.err, "");
        // Compared as decoded RGBA because small may store a palette, grey or RGB where that holds
        // the same pixels.
        EXPECT_EQ(read_png(dir.file("out.png")).rgba, *c.expected);
        if (c.exact_bytes != nullptr) {
            EXPECT_EQ(read_file(dir.file("out.png")), *c.exact_bytes);
        }
    }
}

// Where standard output and standard error go to one log (2>&1), the lines come in the
// order they were printed: standard output is flushed before anything goes to the other.
TEST_F(Cli, LinesStayInOrderWhenBothStreamsGoToOneFile) {
    RunOptions options = run_in(dir.path());
    // Both streams now arrive in result.out, which is why result.err is not looked at here. run()
    // cannot be used, as it makes its own options with the streams apart.
    options.merge_output = true;
    // A binary grey image of 2 × 2 pixels with one byte each, hence the four bytes after the
    // header. It has no alpha channel, so the run prints a warning before the failing save adds an
    // error: two messages after the banner whose order can be checked.
    write_file(dir.file("grey.pgm"), "P5 2 2 255\n" + std::string(4, '\x40'));
    const struct {
        std::vector<std::string> args;
        std::string merged;
    } cases[] = {
        {{"missing.png", "out.png"}, banner + "Error: invalid image size (0,0)\n"},
        {{"-radius", "x", "in.png", "out.png"}, banner + "Error: invalid radius x\n"},
        {{"grey.pgm", "no/folder/out.png"},
         banner + "Warning: image has no alpha channel.\nError saving image to file no/folder/out.png\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult result = run_halofix(c.args, options);
        // All three rows end in an error, so one status serves them all.
        EXPECT_EQ(result.exit_status, 1);
        // An exact comparison is needed: a search for each line would still pass if the error came
        // before the banner.
        EXPECT_EQ(result.out, c.merged);
    }
}

}  // namespace
