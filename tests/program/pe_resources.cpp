// What a Windows program says of itself, read from the .exe's own bytes (the PE format) so that
// the zip's test needs no Windows tool: its subsystem, the DLLs it imports, its version resource
// (the fixed numbers and every string) and its application manifest.
//   pe_resources FILE             one line each: subsystem N, import NAME, resource TYPE ID LANG,
//                                 fixed FileVersion A.B.C.D, fixed ProductVersion A.B.C.D,
//                                 string TABLE KEY=VALUE, translation TABLE
// Windows finds the version strings through VarFileInfo\Translation: each of its language and code
// page pairs names a string table (language and code page in hex, "040904B0"). A translation that
// names no table holding strings, or a version resource without one, is a broken part: Explorer's
// Details would show no description, product, company or copyright.
//   pe_resources FILE --manifest  the manifest's text alone
// Exit status 1, with a line on standard error, when the file is no PE image or a part is broken.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Image {
  public:
    explicit Image(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
        if (u16(0) != 0x5A4D)
            throw Broken("no MZ header");
        const std::size_t pe = u32(0x3C);
        if (u32(pe) != 0x00004550)
            throw Broken("no PE signature");
        const std::size_t coff = pe + 4;
        const unsigned sections = u16(coff + 2);
        const std::size_t optional = coff + 20;
        const std::size_t optional_size = u16(coff + 16);
        const unsigned magic = u16(optional);
        if (magic != 0x10B && magic != 0x20B)
            throw Broken("unknown optional header");
        subsystem_ = u16(optional + 68);
        const std::size_t directories = optional + (magic == 0x20B ? 112 : 96);
        const std::size_t directory_count = u32(directories - 4);
        auto directory = [&](unsigned index) -> std::pair<std::uint32_t, std::uint32_t> {
            if (index >= directory_count)
                return {0, 0};
            return {u32(directories + 8 * index), u32(directories + 8 * index + 4)};
        };
        imports_ = directory(1).first;
        resources_ = directory(2).first;
        for (unsigned i = 0; i < sections; ++i) {
            const std::size_t at = optional + optional_size + 40 * i;
            const std::uint32_t virtual_size = u32(at + 8);
            const std::uint32_t raw_size = u32(at + 16);
            sections_.push_back(
                {u32(at + 12), virtual_size > raw_size ? virtual_size : raw_size, u32(at + 20)});
        }
    }

    unsigned subsystem() const {
        return subsystem_;
    }
    std::uint32_t imports() const {
        return imports_;
    }
    std::uint32_t resources() const {
        return resources_;
    }

    std::size_t offset(std::uint32_t rva) const {
        for (const Section& section : sections_) {
            if (rva >= section.address && rva - section.address < section.size) {
                return section.raw + (rva - section.address);
            }
        }
        throw Broken("address outside every section");
    }
    void need(std::size_t at, std::size_t count) const {
        if (at > bytes_.size() || count > bytes_.size() - at)
            throw Broken("past the end of the file");
    }
    unsigned u16(std::size_t at) const {
        need(at, 2);
        return bytes_[at] | bytes_[at + 1] << 8;
    }
    std::uint32_t u32(std::size_t at) const {
        need(at, 4);
        return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
    }
    std::string text(std::size_t at) const {  // NUL-terminated ASCII
        std::string result;
        for (;; ++at) {
            need(at, 1);
            if (bytes_[at] == 0)
                return result;
            result += char(bytes_[at]);
        }
    }
    std::string bytes(std::size_t at, std::size_t count) const {
        need(at, count);
        return std::string(bytes_.begin() + at, bytes_.begin() + at + count);
    }

  private:
    struct Section {
        std::uint32_t address, size, raw;
    };
    std::vector<unsigned char> bytes_;
    std::vector<Section> sections_;
    unsigned subsystem_ = 0;
    std::uint32_t imports_ = 0, resources_ = 0;
};

void add_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// A UTF-16 string of at most `units` units (up to its NUL), as UTF-8; sets `units` to the units
// read, the NUL included when there is one.
std::string utf16(const Image& image, std::size_t at, std::size_t& units) {
    std::string result;
    std::size_t read = 0;
    while (read < units) {
        const unsigned unit = image.u16(at + 2 * read++);
        if (unit == 0)
            break;
        add_utf8(result, unit);
    }
    units = read;
    return result;
}

constexpr std::size_t align4(std::size_t at) {
    return (at + 3) & ~std::size_t(3);
}

// What a version resource's tree says of its string tables and their translations.
struct VersionTables {
    std::map<std::string, int> strings;     // a table's key in upper case, and its strings' count
    std::vector<std::string> translations;  // each pair as a table's key, upper case
};

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return text;
}

// One node of a version resource (VS_VERSIONINFO, StringFileInfo, a string table, a String, ...):
// wLength, wValueLength, wType, the key, then the value and the children, each 32-bit aligned.
void version_node(const Image& image, std::size_t at, std::size_t base, int depth,
                  const std::string& table, VersionTables& tables) {
    const std::size_t length = image.u16(at);
    const std::size_t value_length = image.u16(at + 2);
    const bool is_text = image.u16(at + 4) == 1;
    std::size_t key_units = (length > 6 ? length - 6 : 0) / 2;
    const std::string key = utf16(image, at + 6, key_units);
    std::size_t value = align4(at + 6 + 2 * key_units - base) + base;
    const std::size_t value_bytes = is_text ? 2 * value_length : value_length;
    const std::size_t end = at + length;
    if (length < 6 || value + value_bytes > end)
        throw Broken("broken version resource");

    if (depth == 0) {
        if (key != "VS_VERSION_INFO")
            throw Broken("version resource without VS_VERSION_INFO");
        if (value_bytes >= 52 && image.u32(value) == 0xFEEF04BD) {
            auto numbers = [&](std::size_t ms) {
                const std::uint32_t high = image.u32(ms), low = image.u32(ms + 4);
                return std::to_string(high >> 16) + '.' + std::to_string(high & 0xFFFF) + '.' +
                       std::to_string(low >> 16) + '.' + std::to_string(low & 0xFFFF);
            };
            std::printf("fixed FileVersion %s\n", numbers(value + 8).c_str());
            std::printf("fixed ProductVersion %s\n", numbers(value + 16).c_str());
        }
    } else if (depth == 3 && is_text) {
        std::size_t units = value_length;
        const std::string text = utf16(image, value, units);
        std::printf("string %s %s=%s\n", table.c_str(), key.c_str(), text.c_str());
        ++tables.strings[upper(table)];
    } else if (depth == 2 && table == "VarFileInfo" && key == "Translation" && !is_text) {
        // Pairs of 16-bit words: the language, then the code page.
        for (std::size_t pair = value; pair + 4 <= value + value_bytes; pair += 4) {
            char name[9];
            std::snprintf(name, sizeof name, "%04X%04X", image.u16(pair), image.u16(pair + 2));
            std::printf("translation %s\n", name);
            tables.translations.push_back(name);
        }
    }
    std::size_t child = align4(value + value_bytes - base) + base;
    while (child + 6 <= end) {
        const std::size_t child_length = image.u16(child);
        if (child_length == 0)
            break;
        version_node(image, child, base, depth + 1, depth == 1 || depth == 2 ? key : table, tables);
        child = align4(child + child_length - base) + base;
    }
}

int run(const std::string& path, bool manifest_only) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw Broken("cannot open " + path);
    const Image image(std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {}));

    if (!manifest_only) {
        std::printf("subsystem %u\n", image.subsystem());
        if (image.imports() != 0) {
            // IMAGE_IMPORT_DESCRIPTOR: 20 bytes each, the name's address at 12, a zero one last.
            for (std::size_t at = image.offset(image.imports());; at += 20) {
                const std::uint32_t name = image.u32(at + 12);
                if (name == 0)
                    break;
                std::printf("import %s\n", image.text(image.offset(name)).c_str());
            }
        }
    }
    if (image.resources() == 0) {
        if (manifest_only)
            throw Broken("no resources");
        return 0;
    }
    // Three levels (type, id, language) of IMAGE_RESOURCE_DIRECTORY, each with its entries; the
    // high bit of an entry's offset marks a directory below, offsets counted from the root.
    const std::size_t root = image.offset(image.resources());
    bool manifest_found = false;
    auto entries = [&](std::size_t directory, auto&& each) {
        const unsigned count = image.u16(directory + 12) + image.u16(directory + 14);
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t entry = directory + 16 + 8 * i;
            each(image.u32(entry), image.u32(entry + 4));
        }
    };
    entries(root, [&](std::uint32_t type, std::uint32_t type_at) {
        if (!(type_at & 0x80000000))
            throw Broken("resource type without a directory");
        entries(root + (type_at & 0x7FFFFFFF), [&](std::uint32_t id, std::uint32_t id_at) {
            if (!(id_at & 0x80000000))
                throw Broken("resource id without a directory");
            entries(root + (id_at & 0x7FFFFFFF), [&](std::uint32_t language, std::uint32_t data) {
                if (data & 0x80000000)
                    throw Broken("resource language with a directory");
                const std::size_t entry = root + data;
                const std::size_t at = image.offset(image.u32(entry));
                const std::size_t size = image.u32(entry + 4);
                image.need(at, size);
                if (!manifest_only) {
                    std::printf("resource %u %u %u %zu\n", unsigned(type), unsigned(id),
                                unsigned(language), size);
                }
                if (type == 16 && !manifest_only) {
                    VersionTables tables;
                    version_node(image, at, at, 0, "", tables);
                    if (tables.translations.empty())
                        throw Broken("version resource without a translation");
                    for (const std::string& translation : tables.translations) {
                        if (tables.strings[translation] == 0) {
                            throw Broken("translation " + translation + " names no string table");
                        }
                    }
                }
                if (type == 24 && manifest_only && !manifest_found) {
                    manifest_found = true;
                    const std::string text = image.bytes(at, size);
                    std::fwrite(text.data(), 1, text.size(), stdout);
                }
            });
        });
    });
    if (manifest_only && !manifest_found)
        throw Broken("no manifest resource");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool manifest_only = argc == 3 && std::string_view(argv[2]) == "--manifest";
    if (argc != 2 && !manifest_only) {
        std::fprintf(stderr, "usage: pe_resources FILE [--manifest]\n");
        return 2;
    }
    try {
        return run(argv[1], manifest_only);
    } catch (const Broken& broken) {
        std::fprintf(stderr, "pe_resources: %s: %s\n", argv[1], broken.what());
        return 1;
    }
}
