// Build tool: writes a C++ source that carries files inside the program.
//
//   embed_files OUT.cpp  group NAME brotli|plain  dir PATH [PATH_IF_FIRST_LACKS_INDEX]
//                        group NAME brotli|plain  file KEY PATH ...
//
// Each group becomes an array `korvel::embedded::generated::NAME_files` of
// ui_assets::AssetFile plus `NAME_files_count`. A `dir` adds every file below
// the folder under the key "/" + its relative path (sorted); when the folder
// has no "index.html" the fallback folder is embedded instead and
// `NAME_fallback` is set. The output is rewritten only when an input changed,
// so the program is recompiled only then.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string key;
    fs::path path;
};

struct Group {
    std::string name;
    bool brotli = false;
    bool fallback = false;
    std::vector<Entry> entries;
};

[[noreturn]] void die(const std::string& message) {
    std::cerr << "embed_files: " << message << "\n";
    std::exit(1);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void add_dir(Group& g, const fs::path& dir) {
    std::vector<Entry> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string rel = fs::relative(e.path(), dir).generic_string();
        found.push_back({"/" + rel, e.path()});
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    g.entries.insert(g.entries.end(), found.begin(), found.end());
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        die("brotli compression failed");
    out.resize(size);
    return out;
}

std::string c_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: embed_files OUT.cpp group NAME brotli|plain (dir PATH [FALLBACK] | file KEY PATH)...");
    const fs::path out_path = argv[1];
    std::vector<Group> groups;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing argument after " + word);
            return argv[++i];
        };
        if (word == "group") {
            Group g;
            g.name = next();
            const std::string mode = next();
            if (mode != "brotli" && mode != "plain") die("group mode must be brotli or plain");
            g.brotli = mode == "brotli";
            groups.push_back(std::move(g));
        } else if (groups.empty()) {
            die("'" + word + "' before the first group");
        } else if (word == "dir") {
            const fs::path dir = next();
            fs::path fallback;
            if (i + 1 < argc && std::string(argv[i + 1]) != "group" && std::string(argv[i + 1]) != "dir" &&
                std::string(argv[i + 1]) != "file")
                fallback = next();
            if (!dir.empty() && fs::is_regular_file(dir / "index.html")) {
                add_dir(groups.back(), dir);
            } else {
                if (fallback.empty()) die("no index.html in " + dir.string());
                add_dir(groups.back(), fallback);
                groups.back().fallback = true;
            }
        } else if (word == "file") {
            const std::string key = next();
            const fs::path path = next();
            groups.back().entries.push_back({key, path});
        } else {
            die("unknown word " + word);
        }
    }

    // Fingerprint of the inputs: names, sizes and modification times.
    std::string fingerprint_text;
    for (const Group& g : groups) {
        fingerprint_text += g.name + (g.brotli ? " b" : " p") + (g.fallback ? " f\n" : "\n");
        for (const Entry& e : g.entries) {
            std::error_code ec;
            const auto size = fs::file_size(e.path, ec);
            const auto time = fs::last_write_time(e.path, ec).time_since_epoch().count();
            fingerprint_text +=
                e.key + "\t" + e.path.string() + "\t" + std::to_string(size) + "\t" + std::to_string(time) + "\n";
        }
    }
    char fingerprint[32];
    std::snprintf(fingerprint, sizeof fingerprint, "%016llx", static_cast<unsigned long long>(fnv1a(fingerprint_text)));
    const std::string marker = std::string("// inputs ") + fingerprint + "\n";
    if (fs::exists(out_path)) {
        std::ifstream in(out_path);
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        if (second + "\n" == marker) return 0;
    }

    std::ostringstream src;
    src << "// Generated by embed_files; do not edit.\n" << marker;
    src << "#include <cstddef>\n#include \"embedded/ui_assets.hpp\"\n\n";
    src << "namespace korvel::embedded::generated {\nnamespace {\n";
    std::size_t n = 0;
    std::vector<std::vector<std::string>> rows(groups.size());
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        for (const Entry& e : g.entries) {
            const std::string plain = read_all(e.path);
            const std::string stored = g.brotli ? compress(plain) : plain;
            const std::string name = "d" + std::to_string(n++);
            src << "alignas(16) const unsigned char " << name << "[" << std::max<std::size_t>(stored.size(), 1)
                << "] = {";
            for (std::size_t k = 0; k < stored.size(); ++k) {
                if (k % 24 == 0) src << "\n";
                src << static_cast<unsigned>(static_cast<unsigned char>(stored[k])) << ",";
            }
            if (stored.empty()) src << "0";
            src << "\n};\n";
            rows[gi].push_back("    {" + c_string(e.key) + ", {" + name + ", " + std::to_string(stored.size()) + "}, " +
                               std::to_string(plain.size()) + ", " + (g.brotli ? "true" : "false") + "},");
        }
    }
    src << "}  // namespace\n\n";
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        src << "extern const ui_assets::AssetFile " << g.name << "_files[] = {\n";
        for (const std::string& r : rows[gi]) src << r << "\n";
        if (rows[gi].empty()) src << "    {\"\", {}, 0, false},\n";
        src << "};\n";
        src << "extern const std::size_t " << g.name << "_files_count = " << rows[gi].size() << ";\n";
        src << "extern const bool " << g.name << "_fallback = " << (g.fallback ? "true" : "false") << ";\n\n";
    }
    src << "}  // namespace korvel::embedded::generated\n";

    const fs::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) die("cannot write " + tmp.string());
        out << src.str();
        if (!out.flush()) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path);
    return 0;
}
