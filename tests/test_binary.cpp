// The built Quillon.ae as a file: what the host's loader and Windows' shell read from it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "hostview/Module.h"

namespace {

// A PE file read into memory, with RVAs resolved through its section table.
struct PeFile {
    // The headers and tables are read in place from this buffer, so it must not be resized once
    // Read has set nt.
    std::vector<unsigned char> bytes;
    // Points into bytes. The other methods use it unchecked, so Read must have returned true
    // first; a copied PeFile would still point at the source's buffer.
    const IMAGE_NT_HEADERS32* nt = nullptr;

    bool Read(const std::wstring& path) {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return false;
        bytes.resize(GetFileSize(f, nullptr));
        DWORD got = 0;
        ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
        CloseHandle(f);
        // A failed ReadFile leaves got at 0, so the size comparison catches it for a file with
        // content, and an empty file falls to the header size test.
        if (got != bytes.size() || bytes.size() < sizeof(IMAGE_DOS_HEADER)) return false;
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
        if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
        nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(bytes.data() + dos->e_lfanew);
        return nt->Signature == IMAGE_NT_SIGNATURE;
    }

    // Turns an address relative to the loaded image into a pointer into the file's bytes. With a
    // section at RVA 0x1000 whose data starts at file offset 0x400, RVA 0x1010 gives offset 0x410.
    const void* At(DWORD rva) const {
        const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
            // Either size can be the larger: the raw one is padded to the file alignment, the
            // virtual one also counts a zero-filled tail that the file does not store.
            const DWORD size = std::max(s->Misc.VirtualSize, s->SizeOfRawData);
            if (rva >= s->VirtualAddress && rva < s->VirtualAddress + size) {
                return bytes.data() + s->PointerToRawData + (rva - s->VirtualAddress);
            }
        }
        return nullptr;
    }

    const IMAGE_DATA_DIRECTORY& Dir(int index) const {
        return nt->OptionalHeader.DataDirectory[index];
    }

    // Lists names in the order of the name table. A function exported by ordinal alone has no
    // entry there and would not show up.
    std::vector<std::string> Exports() const {
        std::vector<std::string> names;
        const IMAGE_DATA_DIRECTORY& d = Dir(IMAGE_DIRECTORY_ENTRY_EXPORT);
        if (!d.VirtualAddress) return names;
        auto exp = static_cast<const IMAGE_EXPORT_DIRECTORY*>(At(d.VirtualAddress));
        auto rvas = static_cast<const DWORD*>(At(exp->AddressOfNames));
        for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
            // The table holds RVAs, not pointers, so each name needs its own lookup through the
            // sections.
            names.push_back(static_cast<const char*>(At(rvas[i])));
        }
        return names;
    }

    std::vector<std::string> Imports() const {
        std::vector<std::string> names;
        const IMAGE_DATA_DIRECTORY& d = Dir(IMAGE_DIRECTORY_ENTRY_IMPORT);
        if (!d.VirtualAddress) return names;
        auto imp = static_cast<const IMAGE_IMPORT_DESCRIPTOR*>(At(d.VirtualAddress));
        // The descriptor array carries no count; an all-zero entry ends it.
        for (; imp->Name; ++imp) {
            std::string n = static_cast<const char*>(At(imp->Name));
            // Windows ignores case in library names, so KERNEL32.dll and kernel32.dll must compare
            // equal against the lower-case set in the test.
            std::transform(n.begin(), n.end(), n.begin(), ::tolower);
            names.push_back(n);
        }
        return names;
    }
};

class ModuleFile : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test uses nt after a failed Read.
    void SetUp() override { ASSERT_TRUE(pe.Read(hv::BesideExe(L"Quillon.ae"))); }
    PeFile pe;
};

TEST_F(ModuleFile, IsA32BitDll) {
    EXPECT_EQ(pe.nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(pe.nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_TRUE(pe.nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

// The name is the stdcall decoration for a function taking 4 bytes of arguments. Comparing whole
// lists makes an extra export fail as well as a missing one.
TEST_F(ModuleFile, ExportsExactlyGetEffect) {
    EXPECT_EQ(pe.Exports(), std::vector<std::string>{"_GetEffect@4"});
}

TEST_F(ModuleFile, ImportsOnlyWindowsSystemLibraries) {
    const std::set<std::string> system = {"kernel32.dll", "user32.dll", "comdlg32.dll",
                                          "msvcrt.dll",   "gdi32.dll",  "advapi32.dll"};
    const std::vector<std::string> imports = pe.Imports();
    // Without this an empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(imports.empty());
    for (const std::string& name : imports) {
        EXPECT_TRUE(system.count(name)) << "imports " << name;
    }
}

// The version resource says what project() says: the numbers (a fourth of 0 when project()
// gives three) and the text.
TEST_F(ModuleFile, CarriesTheProjectsVersion) {
    unsigned part[4] = {0, 0, 0, 0};
    const int parts = sscanf(QUILLON_PROJECT_VERSION, "%u.%u.%u.%u", &part[0], &part[1], &part[2],
                             &part[3]);
    ASSERT_GE(parts, 3) << QUILLON_PROJECT_VERSION;
    const std::wstring path = hv::BesideExe(L"Quillon.ae");
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // Each DWORD packs two 16-bit numbers, the earlier one on top: 1.2.3 gives ms 0x00010002 and
    // ls 0x00030000.
    const DWORD ms = part[0] << 16 | part[1], ls = part[2] << 16 | part[3];
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    // The texts say the same.
    const std::wstring want(QUILLON_PROJECT_VERSION, QUILLON_PROJECT_VERSION +
                                                         strlen(QUILLON_PROJECT_VERSION));
    // 040904B0 names the string table for US English in Unicode. The text is compared whole, so a
    // three-part version must stay three parts here although its numeric form has a fourth.
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\FileVersion",
                               L"\\StringFileInfo\\040904B0\\ProductVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &len));
        EXPECT_EQ(std::wstring(text), want);
    }
}

TEST_F(ModuleFile, ManifestAsksForAsInvoker) {
    // Mapped as data, the module's resources can be read without its entry point running or its
    // imports being resolved.
    HMODULE data =
        LoadLibraryExW(hv::BesideExe(L"Quillon.ae").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(data);
    HRSRC res = FindResourceW(data, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    ASSERT_TRUE(res) << "no RT_MANIFEST resource 2";
    const char* text = static_cast<const char*>(LockResource(LoadResource(data, res)));
    // Resource data has no terminator, so its length comes from SizeofResource. The copy is also
    // what lets the text be searched without depending on the mapping.
    const std::string manifest(text, SizeofResource(data, res));
    EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos)
        << manifest;
    FreeLibrary(data);
}

}  // namespace
