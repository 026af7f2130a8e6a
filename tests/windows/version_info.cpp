// Reads a program's version resource and application manifest back the way
// Windows reads them, and checks them against the values given:
//   version_info FILE [NAME=VALUE...]
// prints every NAME=VALUE it read from FILE, then fails (exit status 1) for
// each given pair whose NAME it did not read or read with another VALUE.
// The names:
//   FileVersion, ProductName, LegalCopyright, ... the version strings, in
//       the translation the resource's VarFileInfo names first, as
//       Explorer's properties show them
//   FixedFileVersion, FixedProductVersion   the numeric versions, a.b.c.d
//   RunLevel        the manifest's requested run level, as the loader's
//                   activation context holds it
//   SupportedOS     the manifest's supportedOS GUIDs, in order, comma-joined
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::wstring Widened(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Narrowed(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(length > 0 ? static_cast<size_t>(length) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

std::string Dotted(DWORD high, DWORD low) {
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(high)),
                  static_cast<unsigned long>(LOWORD(high)), static_cast<unsigned long>(HIWORD(low)),
                  static_cast<unsigned long>(LOWORD(low)));
    return text;
}

std::string GuidText(const GUID& id) {
    char text[64];
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

bool ReadVersionResource(const std::wstring& file, std::vector<unsigned char>& data) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        std::fprintf(stderr, "version_info: GetFileVersionInfoSize: error %lu\n", GetLastError());
        return false;
    }
    data.resize(size);
    if (GetFileVersionInfoW(file.c_str(), 0, size, data.data()) == 0) {
        std::fprintf(stderr, "version_info: GetFileVersionInfo: error %lu\n", GetLastError());
        return false;
    }
    return true;
}

void AddFixedVersions(std::vector<unsigned char>& data, Fields& fields) {
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", &value, &length) == 0 || length < sizeof(VS_FIXEDFILEINFO)) {
        return;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    fields.emplace_back("FixedFileVersion", Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    fields.emplace_back("FixedProductVersion", Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
}

// The strings of the first translation VarFileInfo lists, as Explorer looks them up.
void AddStrings(std::vector<unsigned char>& data, Fields& fields) {
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) == 0 || length < 4) {
        return;
    }
    const auto* translation = static_cast<const WORD*>(value);
    wchar_t block[64];
    std::swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x\\", translation[0],
                  translation[1]);
    for (const char* name : {"FileDescription", "FileVersion", "InternalName", "LegalCopyright", "OriginalFilename",
                             "ProductName", "ProductVersion"}) {
        const std::wstring path = block + Widened(name);
        if (VerQueryValueW(data.data(), path.c_str(), &value, &length) != 0 && length > 0) {
            fields.emplace_back(name, Narrowed(static_cast<const wchar_t*>(value)));
        }
    }
}

// The supportedOS GUIDs of an activation context, comma-joined. Its
// elements are laid out as the system's headers of its day have them: a
// GUID and a type (older SDKs, 20 bytes after the count), or with the
// highest version tested after them (Windows 10's, 32 bytes, 8-aligned),
// told apart by the size the system reports.
std::string SupportedOs(HANDLE context) {
    SIZE_T size = 0;
    QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size < sizeof(DWORD) ? sizeof(DWORD) : size);
    if (QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, buffer.data(), buffer.size(),
                     &size) == 0) {
        std::fprintf(stderr, "version_info: QueryActCtx(compatibility): error %lu\n", GetLastError());
        return "";
    }
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    size_t first = 0;
    size_t stride = 0;
    if (size == 8 + 32 * static_cast<size_t>(count)) {
        first = 8;
        stride = 32;
    } else if (size == 4 + 20 * static_cast<size_t>(count)) {
        first = 4;
        stride = 20;
    } else {
        std::fprintf(stderr, "version_info: %lu compatibility elements in %lu bytes: unknown layout\n",
                     static_cast<unsigned long>(count), static_cast<unsigned long>(size));
        return "";
    }
    std::string joined;
    for (size_t element = first; element + stride <= size; element += stride) {
        GUID id;
        DWORD type = 0;
        std::memcpy(&id, buffer.data() + element, sizeof id);
        std::memcpy(&type, buffer.data() + element + sizeof id, sizeof type);
        if (type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) {
            joined += (joined.empty() ? "" : ",") + GuidText(id);
        }
    }
    return joined;
}

// What the loader takes from the manifest: an activation context made from
// resource 1, the one CreateProcess reads.
void AddManifest(const std::wstring& file, Fields& fields) {
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = file.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE context = CreateActCtxW(&request);
    if (context == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "version_info: CreateActCtx: error %lu\n", GetLastError());
        return;
    }
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
    if (QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &level, sizeof level, nullptr) != 0) {
        const char* names[] = {"unspecified", "asInvoker", "highestAvailable", "requireAdministrator"};
        const auto index = static_cast<size_t>(level.RunLevel);
        fields.emplace_back("RunLevel", index < sizeof names / sizeof names[0] ? names[index] : "?");
    } else {
        std::fprintf(stderr, "version_info: QueryActCtx(run level): error %lu\n", GetLastError());
    }
    const std::string supported = SupportedOs(context);
    if (!supported.empty()) {
        fields.emplace_back("SupportedOS", supported);
    }
    ReleaseActCtx(context);
}

const std::string* Find(const Fields& fields, const std::string& name) {
    for (const auto& [field, value] : fields) {
        if (field == name) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: version_info FILE [NAME=VALUE...]\n", stderr);
        return 2;
    }
    const std::wstring file = Widened(argv[1]);
    Fields fields;
    std::vector<unsigned char> data;
    if (ReadVersionResource(file, data)) {
        AddFixedVersions(data, fields);
        AddStrings(data, fields);
    }
    AddManifest(file, fields);
    for (const auto& [name, value] : fields) {
        std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
    int mismatches = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string wanted = argv[i];
        const size_t equals = wanted.find('=');
        const std::string name = wanted.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : wanted.substr(equals + 1);
        const std::string* found = Find(fields, name);
        if (found == nullptr) {
            std::printf("MISMATCH: %s has no %s\n", argv[1], name.c_str());
            ++mismatches;
        } else if (*found != value) {
            std::printf("MISMATCH: %s is \"%s\", expected \"%s\"\n", name.c_str(), found->c_str(), value.c_str());
            ++mismatches;
        }
    }
    return mismatches == 0 ? 0 : 1;
}
