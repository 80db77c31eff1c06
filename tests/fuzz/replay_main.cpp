// Replays inputs through a fuzz target without libFuzzer: every file named on the command line,
// and every file in every folder named there, goes once through LLVMFuzzerTestOneInput. This is
// how the seed corpora run as ordinary tests in every build.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->insert(out->end(), buffer, buffer + n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The regular files of a folder, sorted so that every run replays them in the same order.
std::vector<std::string> FilesOf(const std::string& folder) {
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string path = folder + "/" + entry->d_name;
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) files.push_back(path);
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        // Absolute paths: a target may change the current folder.
        char path[PATH_MAX];
        struct stat info {};
        if (::realpath(argv[i], path) == nullptr || ::stat(path, &info) != 0) {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 2;
        }
        if (S_ISDIR(info.st_mode)) {
            std::vector<std::string> files = FilesOf(path);
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(path);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    std::vector<std::uint8_t> data;
    for (const std::string& path : inputs) {
        if (!ReadFile(path, &data)) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 2;
        }
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("replay: %zu inputs ran\n", inputs.size());
    return 0;
}
