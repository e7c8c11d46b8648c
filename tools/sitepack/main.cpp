// sitepack --site DIR --settings FILE --namespace NS --source OUT.cpp --header OUT.hpp [--quality
// Q]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sitepack.hpp"

namespace {

// Unchanged outputs keep their timestamps, so a repack that changes nothing recompiles nothing.
void write_if_changed(const std::filesystem::path& path, const std::string& content) {
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        // An existing empty file makes the streaming set failbit, so empty content is rewritten
        // every run; a missing file fails `in` and goes straight to writing.
        if (in && (old << in.rdbuf()) && old.str() == content)
            return;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw tolvar::sitepack::PackError(path.string() + ": cannot write");
}

} // namespace

int main(int argc, char** argv) {
    std::string site_dir, settings_file, ns, source, header;
    // 11 is the top of the Brotli quality range; the check below accepts only one or two digits up
    // to 11, so "12" and "011" are refused.
    int quality = 11;
    // Arguments are taken in pairs, so a trailing flag without a value is silently skipped: with
    // argc 4, argv[3] is never read.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--site")
            site_dir = value;
        else if (flag == "--settings")
            settings_file = value;
        else if (flag == "--namespace")
            ns = value;
        else if (flag == "--source")
            source = value;
        else if (flag == "--header")
            header = value;
        else if (flag == "--quality" && !value.empty() && value.size() <= 2 &&
                 std::all_of(value.begin(), value.end(), ::isdigit) && std::stoi(value) <= 11)
            quality = std::stoi(value);
        else {
            // Any unknown flag, or a bad quality value, ends here with exit status 2, the same as
            // a usage error.
            std::fprintf(stderr, "sitepack: bad option %s %s\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    if (site_dir.empty() || settings_file.empty() || ns.empty() || source.empty() ||
        header.empty()) {
        std::fprintf(stderr,
                     "usage: sitepack --site DIR --settings FILE --namespace NS --source OUT.cpp "
                     "--header OUT.hpp [--quality 0-11]\n");
        return 2;
    }
    try {
        using namespace tolvar::sitepack;
        // Settings are loaded first because reading the site fills settings tokens into the text
        // files.
        const Site site = read_site(site_dir, load_settings(settings_file));
        const std::filesystem::path header_path(header);
        write_if_changed(header_path, generate_header(ns));
        // The source includes the header by its file name alone, so the two outputs must be placed
        // where that include resolves.
        write_if_changed(source,
                         generate_source(site, ns, header_path.filename().string(), quality));
    } catch (const std::exception& e) {
        // Packing errors exit with 1, apart from the 2 used for bad arguments.
        std::fprintf(stderr, "sitepack: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
