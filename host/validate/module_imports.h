// The libraries a module file says it needs: the DLLs of a PE file's import
// table, the DT_NEEDED entries of an ELF file's dynamic section. Read from
// the file's bytes, so that a module whose dependencies are missing can be
// told apart from one that is no module.
#ifndef SEPIA_HOST_VALIDATE_MODULE_IMPORTS_H_
#define SEPIA_HOST_VALIDATE_MODULE_IMPORTS_H_

#include <string>
#include <vector>

namespace sepia {
namespace validate {

// The names of the libraries `path` imports, in the file's order. False,
// with why in `error`, when the file is neither a PE nor an ELF file this
// reader understands.
bool ImportedLibraries(const std::string& path, std::vector<std::string>* names,
                       std::string* error);

// True when `name` is a system library every host process of this platform
// can load: on Windows the DLLs of the system folder a host can rely on, on
// Linux the C and C++ runtimes.
bool IsSystemLibrary(const std::string& name);

// Those libraries, for messages: "kernel32.dll, msvcrt.dll, ...".
std::string SystemLibraryList();

// The libraries `module` imports that this process cannot find, looking
// beside `module` first (as loading it does on Windows), then where the
// platform's loader looks.
std::vector<std::string> MissingLibraries(const std::string& module);

}  // namespace validate
}  // namespace sepia

#endif  // SEPIA_HOST_VALIDATE_MODULE_IMPORTS_H_
