/*
 * Lists the libraries a PE or ELF file imports by reading its bytes, without loading it.
 * ImportedLibraries holds the whole file in a Bytes, tells the format by its first two bytes and
 * passes it to PeImports or ElfImports. Both turn memory addresses into file offsets and leave
 * bounds checks to Bytes, whose damaged mark they test at the end. MissingLibraries then tries the
 * names on the platform's loader, while IsSystemLibrary and SystemLibraryList work from a fixed
 * table.
 */
#include "host/validate/module_imports.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sepia {
namespace validate {
namespace {

// Little-endian fields of a file held in memory; reads past the end give 0
// and mark the file as damaged.
class Bytes {
 public:
  explicit Bytes(std::vector<unsigned char> data) : data_(std::move(data)) {}
  uint64_t Get(uint64_t at, int size) {
    // The first test keeps the subtraction in the second from wrapping. In a 10-byte file, Get(8,
    // 4) finds only 2 bytes left, marks the damage and returns 0.
    if (at > data_.size() || size > static_cast<int>(data_.size() - at)) {
      damaged_ = true;
      return 0;
    }
    uint64_t value = 0;
    // The highest byte goes in first, so the bytes 50 45 00 00 become 0x4550.
    for (int i = size - 1; i >= 0; --i) value = value << 8 | data_[at + i];
    return value;
  }
  // Reaching the end of the file before a NUL counts as damage; a longer name is merely cut at
  // 4096 characters.
  std::string String(uint64_t at) {
    std::string out;
    while (at < data_.size() && data_[at] != 0 && out.size() < 4096) out += data_[at++];
    if (at >= data_.size()) damaged_ = true;
    return out;
  }
  std::size_t size() const { return data_.size(); }
  bool damaged() const { return damaged_; }

 private:
  std::vector<unsigned char> data_;
  bool damaged_ = false;
};

bool PeImports(Bytes& file, std::vector<std::string>* names) {
  const uint64_t pe = file.Get(0x3C, 4);
  if (file.Get(pe, 4) != 0x4550) return false;  // "PE\0\0"
  const uint64_t sections = file.Get(pe + 6, 2);
  const uint64_t optional = pe + 24;
  const uint64_t optional_size = file.Get(pe + 20, 2);
  const uint64_t magic = file.Get(optional, 2);
  if (magic != 0x10B && magic != 0x20B) return false;
  // The directories follow the fixed optional header fields, which take 96 bytes in PE32 (0x10B)
  // and 112 in PE32+. The four bytes before them hold their count, and each takes 8 bytes, so the
  // imports, entry 1, start at +8.
  const uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
  const uint64_t count = file.Get(directories - 4, 4);
  if (count < 2) return true;  // no import directory
  const uint64_t imports = file.Get(directories + 8, 4);
  if (imports == 0) return true;
  const uint64_t table = optional + optional_size;
  // Maps an address in the loaded image to a file offset. With a section at 0x2000 whose data
  // starts at 0x600 in the file, 0x2010 gives 0x610.
  auto offset_of = [&](uint64_t rva) -> uint64_t {
    for (uint64_t i = 0; i < sections; ++i) {
      const uint64_t s = table + 40 * i;
      const uint64_t va = file.Get(s + 12, 4);
      const uint64_t extent = std::max(file.Get(s + 8, 4), file.Get(s + 16, 4));
      if (rva >= va && rva < va + extent) return rva - va + file.Get(s + 20, 4);
    }
    return file.size();  // outside every section: reads as damage
  };
  // Descriptors are 20 bytes each and a zero name field ends the table. Past the end of the file
  // Get gives 0 too, so a table without its end stops here and the damaged mark makes the result
  // false.
  for (uint64_t d = offset_of(imports); !file.damaged(); d += 20) {
    const uint64_t name = file.Get(d + 12, 4);
    if (name == 0) break;
    names->push_back(file.String(offset_of(name)));
  }
  return !file.damaged();
}

bool ElfImports(Bytes& file, std::vector<std::string>* names) {
  // The magic number, then class 2 for 64-bit and data 1 for little-endian; other ELF files are
  // refused.
  if (file.Get(0, 4) != 0x464C457F || file.Get(4, 1) != 2 || file.Get(5, 1) != 1) return false;
  const uint64_t phoff = file.Get(0x20, 8), phentsize = file.Get(0x36, 2);
  const uint64_t phnum = file.Get(0x38, 2);
  struct Segment {
    uint64_t type, offset, vaddr, filesz;
  };
  // Collected before use, because the string table's address can lie in any loaded segment.
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t h = phoff + i * phentsize;
    segments.push_back(
        {file.Get(h, 4), file.Get(h + 8, 8), file.Get(h + 16, 8), file.Get(h + 32, 8)});
  }
  auto offset_of = [&](uint64_t vaddr) -> uint64_t {
    for (const Segment& s : segments) {
      if (s.type == 1 && vaddr >= s.vaddr && vaddr < s.vaddr + s.filesz) {
        return vaddr - s.vaddr + s.offset;
      }
    }
    return file.size();
  };
  for (const Segment& s : segments) {
    if (s.type != 2) continue;  // PT_DYNAMIC
    uint64_t strtab = 0;
    // Held back until the table is read through, since the string table's entry (tag 5) may follow
    // the names' entries (tag 1).
    std::vector<uint64_t> needed;
    for (uint64_t d = s.offset; d + 16 <= s.offset + s.filesz; d += 16) {
      const uint64_t tag = file.Get(d, 8), value = file.Get(d + 8, 8);
      if (tag == 0) break;
      if (tag == 1) needed.push_back(value);
      if (tag == 5) strtab = value;
    }
    // The string table is given as a memory address, but each needed value is an offset within
    // that table.
    const uint64_t strings = offset_of(strtab);
    for (uint64_t n : needed) names->push_back(file.String(strings + n));
  }
  return !file.damaged();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

#if defined(_WIN32)
// The system DLLs present on every Windows a host runs on. The Universal C
// Runtime (ucrtbase.dll and its api-ms-win-crt-* sets) is part of Windows
// since Windows 10.
const char* const kSystemLibraries[] = {
    "kernel32.dll", "ntdll.dll",   "msvcrt.dll",   "user32.dll",           "gdi32.dll",
    "advapi32.dll", "shell32.dll", "ole32.dll",    "oleaut32.dll",         "shlwapi.dll",
    "ws2_32.dll",   "bcrypt.dll",  "ucrtbase.dll", "api-ms-win-crt-*.dll", "api-ms-win-core-*.dll"};
#else
// The C and C++ runtimes of every Linux x86-64 system with a C++ program.
const char* const kSystemLibraries[] = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "libpthread.so.0",
    "librt.so.1",
    "libgcc_s.so.1",
    "libstdc++.so.6",
    "ld-linux-x86-64.so.2",
#if defined(__SANITIZE_ADDRESS__)
    // A validator built with the sanitizers checks modules built with them.
    "libasan.so.*",
    "libubsan.so.*",
#endif
};
#endif

}  // namespace

bool ImportedLibraries(const std::string& path, std::vector<std::string>* names,
                       std::string* error) {
  names->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  Bytes file(std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {}));
  if (file.Get(0, 2) == 0x5A4D) {  // "MZ"
    if (PeImports(file, names)) return true;
  } else if (ElfImports(file, names)) {
    return true;
  }
  *error = path + " is no PE or ELF file whose imports can be read";
  return false;
}

bool IsSystemLibrary(const std::string& name) {
  const std::string lower = Lower(name);
  for (const char* pattern : kSystemLibraries) {
    const std::string p = pattern;
    const std::size_t star = p.find('*');
    // A pattern holds at most one star and must be in lower case, as only the name is lowered. For
    // "api-ms-win-crt-*.dll" the first 15 and last 4 characters must agree; the length test keeps
    // those two parts from overlapping.
    if (star == std::string::npos
            ? lower == p
            : lower.size() >= p.size() - 1 && lower.compare(0, star, p, 0, star) == 0 &&
                  lower.compare(lower.size() - (p.size() - star - 1), std::string::npos, p,
                                star + 1) == 0) {
      return true;
    }
  }
  return false;
}

std::string SystemLibraryList() {
  std::string out;
  for (const char* name : kSystemLibraries) out += (out.empty() ? "" : ", ") + std::string(name);
  return out;
}

std::vector<std::string> MissingLibraries(const std::string& module) {
  std::vector<std::string> names, missing;
  std::string error;
  // A file that cannot be read gives an empty list, the same as one with nothing missing.
  if (!ImportedLibraries(module, &names, &error)) return missing;
  for (const std::string& name : names) {
#if defined(_WIN32)
    std::error_code ignored;
    const auto beside = std::filesystem::absolute(module, ignored).parent_path() / name;
    if (std::filesystem::exists(beside, ignored)) continue;
    // Mapped as data, the DLL does not run its entry point or load its own imports.
    HMODULE found = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (found != nullptr) {
      FreeLibrary(found);
      continue;
    }
#else
    // This runs the library's initializers in the calling process, and also fails when one of the
    // library's own dependencies is missing.
    void* found = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (found != nullptr) {
      dlclose(found);
      continue;
    }
#endif
    missing.push_back(name);
  }
  return missing;
}

}  // namespace validate
}  // namespace sepia
