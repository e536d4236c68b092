// Replacing entries of a loaded module's import address table, by name.
#pragma once

#include <windows.h>

#include <cstddef>

namespace winshim {

struct ImportPatch {
    const char *name;  // imported function, e.g. "CreateFileA"
    void *replacement; // what the module calls from now on
    bool required;     // the patch fails if the module does not import it
    void *original;    // in/out: the address the table held; start with nullptr
};

// Replaces, in every import descriptor of module, the thunks of the named
// functions. All-or-nothing: if a required name is not imported, or the image
// is malformed, nothing is written and false is returned; missing (if given)
// then receives the first name not found, or nullptr for a malformed image.
bool PatchImports(HMODULE module, ImportPatch *patches, size_t count, const char **missing);

// Writes original back where replacement stands, for each patch that has one.
bool RestoreImports(HMODULE module, const ImportPatch *patches, size_t count);

} // namespace winshim
