/*
 * Redirects a loaded module's imported functions by overwriting pointers in its import address
 * table, and can put the old pointers back. Image validates the PE headers and turns RVAs into
 * bounds-checked pointers; FindSlots walks the import descriptors with it and collects the entries
 * whose names match a patch. PatchImports and RestoreImports both build that slot list before they
 * write anything. The originals that PatchImports stores in the caller's patch array are what
 * RestoreImports later needs, so the same array must be kept between the two calls.
 */
#include "winshim/iat_patch.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace winshim {
namespace {

// A loaded image, with every RVA checked against its size before use: a
// truncated or foreign module must fail the patch, not fault.
class Image {
public:
    explicit Image(HMODULE module) : base_(reinterpret_cast<const uint8_t *>(module)) {}

    // Must succeed before the other methods are used: until it sets size_, that is 0 and Fits
    // refuses every non-empty range.
    bool Open()
    {
        if (base_ == nullptr) return false;
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base_);
        // SizeOfImage isn't known yet, so the cap on e_lfanew limits how far from the base the NT
        // headers are looked for.
        if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x10000) return false;
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base_ + dos->e_lfanew);
        // The Magic test also rejects an image of the other bitness, whose optional header and
        // thunks have a different layout from the types compiled in here.
        if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC)
            return false;
        size_ = nt->OptionalHeader.SizeOfImage;
        if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return false;
        imports_ = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        return Fits(imports_.VirtualAddress, imports_.Size);
    }

    // Subtracts instead of adding so that a huge RVA can't wrap around. With size_ 0x1000, rva
    // 0xFF0 and bytes 0x20, only 0x10 bytes remain and the range is refused; for rva 0xFFFFFFF0
    // the sum would wrap to 0x10 and pass.
    bool Fits(uint32_t rva, uint32_t bytes) const { return rva <= size_ && bytes <= size_ - rva; }

    template <typename T>
    T *At(uint32_t rva, uint32_t count = 1) const
    {
        if (!Fits(rva, static_cast<uint32_t>(sizeof(T) * count))) return nullptr;
        return reinterpret_cast<T *>(const_cast<uint8_t *>(base_) + rva);
    }

    // Zero-terminated name at rva, within the image.
    const char *Name(uint32_t rva) const
    {
        if (!Fits(rva, 1)) return nullptr;
        const char *s = reinterpret_cast<const char *>(base_ + rva);
        // The search for the terminator stops at the end of the image, so callers can use strcmp
        // on the result.
        return std::memchr(s, '\0', size_ - rva) != nullptr ? s : nullptr;
    }

    const IMAGE_DATA_DIRECTORY &imports() const { return imports_; }

private:
    const uint8_t *base_;
    uint32_t size_ = 0;
    IMAGE_DATA_DIRECTORY imports_{};
};

// One match: entry points into the module's live address table, and patch is an index into the
// caller's patch array.
struct Slot {
    void **entry;
    size_t patch;
};

// Every table entry whose import name matches a patch. Returns false for a
// malformed import directory.
bool FindSlots(const Image &image, const ImportPatch *patches, size_t count, std::vector<Slot> *slots)
{
    const IMAGE_DATA_DIRECTORY &dir = image.imports();
    // Record sizes as RVA arithmetic takes them; a thunk is pointer-sized.
    constexpr uint32_t kDescriptorBytes = sizeof(IMAGE_IMPORT_DESCRIPTOR);
    constexpr uint32_t kThunkBytes = sizeof(IMAGE_THUNK_DATA);
    // Dividing drops a partial record at the end; the walk ends here or at the terminating
    // descriptor, whichever comes first.
    const uint32_t descriptors = dir.Size / kDescriptorBytes;
    for (uint32_t d = 0; d < descriptors; ++d) {
        const auto *desc = image.At<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress + d * kDescriptorBytes);
        if (desc == nullptr) return false;
        if (desc->Name == 0 && desc->FirstThunk == 0) break; // terminating descriptor
        // Names come from the lookup table; the address table holds
        // addresses once the loader has bound it.
        const uint32_t lookupRva = desc->OriginalFirstThunk != 0 ? desc->OriginalFirstThunk : desc->FirstThunk;
        // The two tables run in parallel: entry i of the lookup table names the function whose
        // address is in entry i of the address table. A zero lookup entry ends both.
        for (uint32_t i = 0;; ++i) {
            const auto *lookup = image.At<IMAGE_THUNK_DATA>(lookupRva + i * kThunkBytes);
            auto *bound = image.At<IMAGE_THUNK_DATA>(desc->FirstThunk + i * kThunkBytes);
            if (lookup == nullptr || bound == nullptr) return false;
            if (lookup->u1.AddressOfData == 0) break;
            // An import by ordinal carries no name, so it can't match a patch and is passed over.
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
            const auto *byName = image.At<IMAGE_IMPORT_BY_NAME>(static_cast<uint32_t>(lookup->u1.AddressOfData));
            const char *name =
                byName != nullptr
                    ? image.Name(static_cast<uint32_t>(lookup->u1.AddressOfData + offsetof(IMAGE_IMPORT_BY_NAME, Name)))
                    : nullptr;
            if (name == nullptr) return false;
            // The search goes on after a match, and the DLL a descriptor names is not compared, so
            // a function imported through two descriptors yields two slots.
            for (size_t p = 0; p < count; ++p) {
                if (std::strcmp(name, patches[p].name) == 0)
                    slots->push_back({reinterpret_cast<void **>(&bound->u1.Function), p});
            }
        }
    }
    return true;
}

bool Write(void **entry, void *value)
{
    DWORD old = 0;
    // The table may sit in a read-only page, so the page is made writable for the store and then
    // given its former protection.
    if (!VirtualProtect(entry, sizeof(*entry), PAGE_READWRITE, &old)) return false;
    *entry = value;
    // VirtualProtect fails without a place to store the previous protection, so the value is
    // received even though nobody needs it.
    DWORD ignored = 0;
    VirtualProtect(entry, sizeof(*entry), old, &ignored);
    FlushInstructionCache(GetCurrentProcess(), entry, sizeof(*entry));
    return true;
}

} // namespace

bool PatchImports(HMODULE module, ImportPatch *patches, size_t count, const char **missing)
{
    if (missing != nullptr) *missing = nullptr;
    Image image(module);
    std::vector<Slot> slots;
    if (!image.Open() || !FindSlots(image, patches, count, &slots)) return false;

    // This pass only records originals and looks for required names. Writing waits until it is
    // complete, so a missing import is found while the table is still untouched.
    for (size_t p = 0; p < count; ++p) {
        bool found = false;
        for (const Slot &slot : slots) {
            if (slot.patch != p) continue;
            found = true;
            // An entry that already holds the replacement keeps the original
            // recorded by the first patch.
            if (*slot.entry != patches[p].replacement) patches[p].original = *slot.entry;
        }
        // Patches are checked in array order, so missing receives the earliest required name
        // without a slot; an optional one without a slot is skipped.
        if (patches[p].required && !found) {
            if (missing != nullptr) *missing = patches[p].name;
            return false;
        }
    }
    for (const Slot &slot : slots) {
        if (!Write(slot.entry, patches[slot.patch].replacement)) return false;
    }
    return true;
}

bool RestoreImports(HMODULE module, const ImportPatch *patches, size_t count)
{
    Image image(module);
    std::vector<Slot> slots;
    if (!image.Open() || !FindSlots(image, patches, count, &slots)) return false;
    bool ok = true;
    for (const Slot &slot : slots) {
        const ImportPatch &patch = patches[slot.patch];
        // An entry that no longer holds the replacement was changed by someone else and is left
        // alone. Write stands before ok so that an earlier failure doesn't keep the remaining
        // entries from being restored.
        if (patch.original != nullptr && *slot.entry == patch.replacement) ok = Write(slot.entry, patch.original) && ok;
    }
    return ok;
}

} // namespace winshim
