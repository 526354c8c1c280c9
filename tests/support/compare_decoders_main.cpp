// Compares the fast PNG decode path with stb_image on every .png file under the given
// files and folders, and prints the counts: files the fast path took, files it left to
// stb_image, and files where the two differ (listed; none is expected).
//
//   halofix_compare_decoders [--quiet] FILE_OR_FOLDER...
#include "decoder_comparison.h"
#include "temp_dir.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool is_png_name(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
    // which would be undefined; "A.PNG" and "a.png" both pass.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (entry.is_regular_file() && is_png_name(entry.path())) {
                    files.push_back(entry.path().string());
                }
            }
        } else {
            // A path that is no directory is taken whatever its extension; the .png filter applies
            // only to what a folder walk finds.
            files.push_back(path.string());
        }
    }
    // Directory iteration order is unspecified, so sorting keeps the DIFFERS lines in the same
    // order from run to run.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fputs("usage: halofix_compare_decoders FILE_OR_FOLDER... (no .png files found)\n", stderr);
        return 2;
    }
    long taken = 0;
    long declined = 0;
    long declined_undecodable = 0;
    long differ = 0;
    for (const std::string& file : files) {
        DecoderComparison comparison = compare_decoders(file, read_file(file));
        // A mismatch seen only when loading from the file is promoted to differs, so that it
        // reaches the exit status. If the in-memory comparison already differs, its message stays,
        // and the file counts once.
        if (comparison.fast_path != FastPath::differs && !comparison.file_difference.empty()) {
            comparison.fast_path = FastPath::differs;
            comparison.difference = "from the file: " + comparison.file_difference;
        }
        switch (comparison.fast_path) {
        case FastPath::taken: ++taken; break;
        case FastPath::declined:
            ++declined;
            // Counts declined files that stb_image cannot decode either. The summary subtracts
            // them: 10 declined with 3 undecodable prints 7.
            declined_undecodable += comparison.decoded_by_stb_image ? 0 : 1;
            break;
        case FastPath::differs:
            ++differ;
            std::printf("DIFFERS %s: %s\n", file.c_str(), comparison.difference.c_str());
            break;
        }
    }
    std::printf("%zu PNG files: fast path taken %ld, left to stb_image %ld (of which stb_image decodes %ld), "
                "differ %ld\n",
                files.size(), taken, declined, declined - declined_undecodable, differ);
    // The status is 0 for full agreement, 1 for a difference and 2 above for an empty file list.
    return differ == 0 ? 0 : 1;
}
