// The machine's facts from Windows: the firmware-table interface, the processor records, the
// registry, memory and tick counts, the volume and disk interfaces, the adapter list and WMI.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <winioctl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "platform/firmware_records.hpp"
#include "platform/system_facts.hpp"
#include "platform/windows/handle.hpp"
#include "platform/windows/win_text.hpp"

namespace platform {
namespace {

using win::CallError;
using win::ErrorText;
using win::Narrow;
using win::Wide;

// The entry points taken from kernel32 by name, so that a system without one still starts.
struct Kernel32 {
  using FirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);
  using TickCountFn = DWORD(WINAPI*)();
  using TickCount64Fn = ULONGLONG(WINAPI*)();
  using ProcessorInfoFn = BOOL(WINAPI*)(LOGICAL_PROCESSOR_RELATIONSHIP, PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, PDWORD);
  using MemoryStatusFn = BOOL(WINAPI*)(LPMEMORYSTATUSEX);

  // A pointer stays null when kernel32 lacks the function or was not found, so each caller tests
  // its pointer before the call.
  FirmwareTableFn getSystemFirmwareTable = nullptr;
  TickCountFn getTickCount = nullptr;
  TickCount64Fn getTickCount64 = nullptr;
  ProcessorInfoFn getLogicalProcessorInformationEx = nullptr;
  MemoryStatusFn globalMemoryStatusEx = nullptr;

  // The table is filled once, on first use, and is only read after that; C++ makes the
  // initialisation of a local static safe between threads.
  static const Kernel32& Get() {
    static const Kernel32 k = [] {
      Kernel32 k;
      // GetModuleHandleW takes no reference, so there is nothing to free; the pointers stay good
      // because kernel32 is not unloaded while the process runs.
      HMODULE m = GetModuleHandleW(L"kernel32.dll");
      if (m == nullptr) return k;
      auto load = [&](auto& fn, const char* name) {
        // The pointer is cast to the type of the field it lands in. Nothing checks that type
        // against the named function, so a field's signature and calling convention must match it
        // exactly.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name)));
      };
      load(k.getSystemFirmwareTable, "GetSystemFirmwareTable");
      load(k.getTickCount, "GetTickCount");
      load(k.getTickCount64, "GetTickCount64");
      load(k.getLogicalProcessorInformationEx, "GetLogicalProcessorInformationEx");
      load(k.globalMemoryStatusEx, "GlobalMemoryStatusEx");
      return k;
    }();
    return k;
  }
};

core::Error MissingEntryPoint(std::string_view name) { return core::Errorf("{}: not found in kernel32", name); }

// --- WMI ---

// The namespace asked for does not exist (no disk encryption support on this system).
const core::Error kWmiInvalidNamespace{"WMI namespace missing"};
constexpr HRESULT kInvalidNamespace = static_cast<HRESULT>(0x8004100EL);
// Limits the wait of the calling thread, not the query itself.
constexpr std::chrono::seconds kWmiLimit{60};

using WmiValue = std::variant<std::monostate, std::string, uint64_t>;
using WmiRow = std::map<std::string, WmiValue>;

// A missing namespace is wrapped around kWmiInvalidNamespace, so that core::Is can pick it out
// later, as SystemVolumeEncrypted does; other codes give a plain error with the HRESULT in hex.
core::Error WmiError(std::string_view op, HRESULT hr) {
  auto err = core::Errorf("WMI {}: 0x{:08X}", op, static_cast<uint32_t>(hr));
  return hr == kInvalidNamespace ? core::Wrapf(kWmiInvalidNamespace, "{}", err) : err;
}

// Gives back the one reference a COM call handed out, so a raw pointer must go into exactly one
// ComPtr and not be released by hand.
template <typename T>
struct ComRelease {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// COM expects a BSTR, which carries its length in front of the text, so a plain wide string
// pointer will not do. Copying is off because two owners would free the same string twice.
struct Bstr {
  explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR b;
};

// Folds the integer types and booleans into uint64_t, so callers test for one number type whatever
// width WMI picked. Signed values are sign-extended: a VT_I4 of -1 becomes 0xFFFFFFFFFFFFFFFF.
// Null, arrays and other types become monostate, which TextOf reads as empty text.
WmiValue FromVariant(const VARIANT& v) {
  switch (v.vt) {
    // The length comes from the BSTR itself, so text with a null character inside is not cut
    // short. A null BSTR counts as an empty string.
    case VT_BSTR: return v.bstrVal != nullptr ? Narrow(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal))) : std::string();
    case VT_I1: return static_cast<uint64_t>(v.cVal);
    case VT_UI1: return static_cast<uint64_t>(v.bVal);
    case VT_I2: return static_cast<uint64_t>(v.iVal);
    case VT_UI2: return static_cast<uint64_t>(v.uiVal);
    case VT_I4: return static_cast<uint64_t>(v.lVal);
    case VT_UI4: return static_cast<uint64_t>(v.ulVal);
    case VT_I8: return static_cast<uint64_t>(v.llVal);
    case VT_UI8: return static_cast<uint64_t>(v.ullVal);
    case VT_BOOL: return static_cast<uint64_t>(v.boolVal != VARIANT_FALSE);
    default: return std::monostate{};
  }
}

// Runs on the worker thread: one query, the named properties of every row.
core::Result<std::vector<WmiRow>> RunWmiQuery(const std::wstring& ns, const std::wstring& query,
                                              const std::vector<std::string>& properties) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return core::Fail(WmiError("CoInitializeEx", hr));
  // Declared ahead of the COM pointers because locals are destroyed in reverse order: the
  // interfaces must be released before CoUninitialize runs. It is set up only after a successful
  // CoInitializeEx, as the two calls have to balance.
  struct Uninit {
    ~Uninit() { CoUninitialize(); }
  } uninit;

  IWbemLocator* rawLocator = nullptr;
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, reinterpret_cast<void**>(&rawLocator));
  if (FAILED(hr)) return core::Fail(WmiError("CoCreateInstance", hr));
  ComPtr<IWbemLocator> locator(rawLocator);

  IWbemServices* rawServices = nullptr;
  Bstr nsText(ns);
  // The null user and password mean the account of this process. A namespace that does not exist
  // is reported here, which is where the wrapped error of WmiError comes from.
  hr = locator->ConnectServer(nsText.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rawServices);
  if (FAILED(hr)) return core::Fail(WmiError("ConnectServer", hr));
  ComPtr<IWbemServices> services(rawServices);
  // Lets WMI act under the caller's identity when it serves the calls made through this proxy, so
  // it has to come before ExecQuery.
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  IEnumWbemClassObject* rawEnum = nullptr;
  Bstr language(L"WQL"), queryText(query);
  // With these flags the call returns before the query has run, so a bad query or a failing
  // provider may show only in Next below. Forward-only rows can be read once, which is all the
  // loop needs.
  hr = services->ExecQuery(language.b, queryText.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rawEnum);
  if (FAILED(hr)) return core::Fail(WmiError("ExecQuery", hr));
  ComPtr<IEnumWbemClassObject> rows(rawEnum);

  std::vector<WmiRow> out;
  for (;;) {
    IWbemClassObject* rawObj = nullptr;
    ULONG got = 0;
    // Waits without a limit of its own; the time limit is kept by WmiQuery on the other thread.
    // The end of the rows is a success code with got at 0, hence the separate test after FAILED.
    hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &rawObj, &got);
    if (FAILED(hr)) return core::Fail(WmiError("Next", hr));
    if (got == 0) break;
    ComPtr<IWbemClassObject> obj(rawObj);
    WmiRow row;
    for (const auto& name : properties) {
      VARIANT v;
      VariantInit(&v);
      std::wstring wname = Wide(name);
      // A property that cannot be read is left out of the row and does not fail the query.
      // FromVariant copies the text, so VariantClear can free the BSTR right after.
      if (SUCCEEDED(obj->Get(wname.c_str(), 0, &v, nullptr, nullptr))) row[name] = FromVariant(v);
      VariantClear(&v);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The query on a worker thread of its own, waited for at most kWmiLimit; a query that takes
// longer is left to finish on its own and its result dropped.
core::Result<std::vector<WmiRow>> WmiQuery(std::wstring ns, std::wstring query, std::vector<std::string> properties) {
  // The task owns its strings and is shared with the thread, because after a timeout this function
  // returns while the query may still be running. A reference to anything local here would then
  // dangle.
  auto task = std::make_shared<std::packaged_task<core::Result<std::vector<WmiRow>>()>>(
      [ns = std::move(ns), query = std::move(query), properties = std::move(properties)] {
        return RunWmiQuery(ns, query, properties);
      });
  // The future of a packaged_task does not block in its destructor, unlike one from std::async;
  // with the latter a timed-out call would still wait for the query to end.
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(kWmiLimit) != std::future_status::ready) {
    return core::Fail(core::Errorf("WMI query timed out after {}s", kWmiLimit.count()));
  }
  return result.get();
}

// Empty text stands for a missing property, a null and a number alike, so callers cannot tell
// these apart.
std::string TextOf(const WmiRow& row, const std::string& name) {
  auto it = row.find(name);
  if (it == row.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

// --- Volumes ---

// The drive of the Windows folder, "C:".
core::Result<std::string> SystemDrive() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0) return core::Fail(CallError("GetSystemWindowsDirectory", GetLastError()));
  // On success n leaves out the terminator, so it is at most MAX_PATH; a larger n is the size the
  // buffer would need, and buf then holds no path. At least two characters are needed for the "C:"
  // taken below.
  if (n < 2 || n > MAX_PATH) return core::Fail(core::Errorf("GetSystemWindowsDirectory: {} characters", n));
  return Narrow(std::wstring_view(buf, 2));
}

// Each volume name (\\?\Volume{GUID}\) to visit until it returns false.
core::Status EnumVolumes(const std::function<bool(const std::wstring&)>& visit) {
  // A volume name has 49 characters, which with the terminator fills the 50 exactly.
  wchar_t name[50];
  HANDLE h = FindFirstVolumeW(name, 50);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_NO_MORE_FILES) return core::Ok();
    return core::Fail(CallError("FindFirstVolume", code));
  }
  struct Close {
    HANDLE h;
    ~Close() { FindVolumeClose(h); }
  } close{h};
  for (;;) {
    // A visitor that stops early is a success too, so the caller learns whether it found something
    // from its own variable.
    if (!visit(name)) return core::Ok();
    if (!FindNextVolumeW(h, name, 50)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return core::Ok();
      return core::Fail(CallError("FindNextVolume", code));
    }
  }
}

// Gives the first mount path only: the system writes a list of null-terminated strings, and the
// view ends at the first null. A volume mounted nowhere gives an empty string, not an error.
core::Result<std::string> VolumeMountPoint(const std::wstring& volume) {
  std::wstring buf(1024, L'\0');
  DWORD len = 0;
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), static_cast<DWORD>(buf.size()), &len)) {
    return core::Fail(CallError("GetVolumePathNamesForVolumeName", GetLastError()));
  }
  return Narrow(std::wstring_view(buf.c_str()));
}

// --- Adapters ---

core::Result<std::vector<uint8_t>> AdapterBuffer() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  // On overflow the call stores the needed size in size, and the next round allocates that much.
  // Adapters can appear between two calls, so one retry may not be enough; four rounds keep the
  // loop finite.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(size, 0);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    // No adapters is not a failure: the empty buffer tells EachAdapter that there is no first
    // record to read.
    if (rc == ERROR_NO_DATA) return std::vector<uint8_t>();
    if (rc != ERROR_BUFFER_OVERFLOW) return core::Fail(CallError("GetAdaptersAddresses", rc));
  }
  return core::Fail("GetAdaptersAddresses: the list keeps growing");
}

// The records and the addresses they point to live in buf and are gone on return, so visit must
// copy what it wants to keep.
template <typename Visit>
core::Status EachAdapter(Visit visit) {
  auto buf = AdapterBuffer();
  if (!buf) return core::Fail(buf.error());
  if (buf->empty()) return core::Ok();
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) visit(*a);
  return core::Ok();
}

// Visits, in the system's order, the volumes whose mount point starts with the system drive,
// until visit returns false; a volume without a readable mount point is noted and passed over.
core::Status EnumSystemDriveVolumes(const std::string& drive, const SkipNotes& notes,
                                    const std::function<bool(const std::wstring&, const std::string&)>& visit) {
  return EnumVolumes([&](const std::wstring& volume) {
    auto mount = VolumeMountPoint(volume);
    if (!mount) {
      notes(fmt::format("getVolumeMountPoint '{}'", Narrow(volume)));
      return true;
    }
    // With drive "C:", both "C:\" and a volume mounted in a folder such as "C:\Data\" match. An
    // unmounted volume has an empty path, fails the test and is passed over without a note.
    // Returning true moves on to the next volume.
    if (!mount->starts_with(drive)) return true;
    return visit(volume, *mount);
  });
}

}  // namespace

std::string PlatformName() { return "Windows"; }

core::Result<std::optional<SmbiosTable>> ReadSmbiosTable() {
  const auto& k = Kernel32::Get();
  if (k.getSystemFirmwareTable == nullptr) return core::Fail(MissingEntryPoint("GetSystemFirmwareTable"));
  constexpr DWORD kRsmb = 0x52534D42;
  // With no buffer the call returns the size needed. The raw table opens with an 8-byte header, so
  // anything shorter cannot be a table.
  UINT size = k.getSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size < 8) return core::Fail(CallError("GetSystemFirmwareTable dry run", GetLastError()));
  std::string buf(size, '\0');
  UINT got = k.getSystemFirmwareTable(kRsmb, 0, buf.data(), size);
  // A result above size means the table did not fit and nothing usable was written. Otherwise got
  // is the number of bytes filled, and only those go to the parser.
  if (got > size) return core::Fail(core::Errorf("GetSystemFirmwareTable: buffer too small({} > {})", got, size));
  auto table = ParseRawSmbios(std::string_view(buf).substr(0, got));
  if (!table) return core::Fail(core::Wrapf(table.error(), "GetSystemFirmwareTable: {}", table.error()));
  return std::optional<SmbiosTable>(std::move(*table));
}

core::Result<std::string> ProcessorName() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Hardware\\Description\\System\\CentralProcessor\\0", 0,
                             KEY_READ | KEY_WOW64_64KEY, &key);
  // Only a failed open is wrapped in kNoProcessorDescription, so a caller can tell a missing key
  // from a value that could not be read.
  if (rc != ERROR_SUCCESS) return core::Fail(core::Wrapf(kNoProcessorDescription, "{}", ErrorText(static_cast<DWORD>(rc))));
  struct Close {
    HKEY k;
    ~Close() { RegCloseKey(k); }
  } close{key};
  DWORD bytes = 0;
  rc = RegGetValueW(key, nullptr, L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return core::Fail(core::Error(ErrorText(static_cast<DWORD>(rc))));
  // The registry counts in bytes, the string in characters: 40 bytes give 20 + 1 = 21 characters,
  // and bytes is then set to 42 for the second call. The spare character keeps the text
  // terminated, and the view below stops at the first null.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  rc = RegGetValueW(key, nullptr, L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (rc != ERROR_SUCCESS) return core::Fail(core::Error(ErrorText(static_cast<DWORD>(rc))));
  return Narrow(std::wstring_view(value.c_str()));
}

core::Result<CoreCount> CountProcessorCores() {
  const auto& k = Kernel32::Get();
  if (k.getLogicalProcessorInformationEx == nullptr) return core::Fail(MissingEntryPoint("GetLogicalProcessorInformationEx"));
  DWORD size = 0;
  // A call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and set size;
  // success here would mean there are no records at all.
  if (k.getLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size)) return core::Fail("no cpu info");
  DWORD code = GetLastError();
  if (code != ERROR_INSUFFICIENT_BUFFER) return core::Fail(CallError("GetLogicalProcessorInformationEx", code));
  std::string buf(size, '\0');
  if (!k.getLogicalProcessorInformationEx(RelationProcessorCore,
                                          reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf.data()), &size)) {
    return core::Fail(CallError("GetLogicalProcessorInformationEx", GetLastError()));
  }
  // The records differ in length, so size is a byte count and not a number of cores; walking them
  // is left to CountProcessorRecords.
  return CountProcessorRecords(std::string_view(buf).substr(0, size));
}

core::Result<uint64_t> TotalMemory() {
  const auto& k = Kernel32::Get();
  if (k.globalMemoryStatusEx == nullptr) return core::Fail(MissingEntryPoint("GlobalMemoryStatusEx"));
  MEMORYSTATUSEX status{};
  // The call fails unless dwLength holds the size of the structure beforehand.
  status.dwLength = sizeof status;
  if (!k.globalMemoryStatusEx(&status)) return core::Fail(core::Error(ErrorText(GetLastError())));
  return static_cast<uint64_t>(status.ullTotalPhys);
}

// Seconds since 1970, worked out as wall clock minus uptime: 1,700,000,100,500 ms now with 100,000
// ticks gives 1,700,000,000. It is not a stored value, so setting the clock shifts it, and
// rounding can make two calls differ by a second.
core::Result<uint64_t> BootTime() {
  const auto& k = Kernel32::Get();
  uint64_t ticks = 0;
  // The 64-bit count comes first because the 32-bit one starts again from zero after about 49.7
  // days.
  if (k.getTickCount64 != nullptr) {
    ticks = k.getTickCount64();
  } else if (k.getTickCount != nullptr) {
    ticks = k.getTickCount();
  } else {
    return core::Fail(MissingEntryPoint("GetTickCount64"));
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return (static_cast<uint64_t>(now) - ticks) / 1000;
}

// May block for up to kWmiLimit. No row gives an empty optional and not an error, while a property
// missing from the row becomes empty text.
core::Result<std::optional<OsDescription>> DescribeOs() {
  auto rows = WmiQuery(L"ROOT\\CIMV2", L"SELECT Caption, Version FROM Win32_OperatingSystem", {"Caption", "Version"});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<OsDescription>();
  return std::optional<OsDescription>(OsDescription{TextOf(rows->front(), "Caption"), TextOf(rows->front(), "Version")});
}

core::Result<std::string> ReadHostName() {
  DWORD n = 0;
  // This call is meant to fail; it only fetches the length, terminator included. The second call
  // sets n without the terminator, so for "host" n goes from 5 to 4 and the resize drops the
  // trailing null.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return core::Fail(CallError("GetComputerNameEx", GetLastError()));
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return core::Fail(CallError("GetComputerNameEx", GetLastError()));
  }
  buf.resize(n);
  return Narrow(buf);
}

// Takes the first matching volume that answers. One that cannot be measured is noted and the next
// is tried; if none answers, the result is empty but still a success.
core::Result<std::optional<VolumeSpace>> SystemVolumeSpace(const SkipNotes& notes) {
  auto drive = SystemDrive();
  if (!drive) return core::Fail(drive.error());
  std::optional<VolumeSpace> found;
  auto st = EnumSystemDriveVolumes(*drive, notes, [&](const std::wstring&, const std::string& mount) {
    ULARGE_INTEGER total{}, free{};
    // The skipped second argument is the space open to the calling user; the last one, used here,
    // is the free space of the volume as a whole.
    if (!GetDiskFreeSpaceExW(Wide(mount).c_str(), nullptr, &total, &free)) {
      notes(fmt::format("GetDiskFreeSpaceEx '{}'", mount));
      return true;
    }
    found = VolumeSpace{total.QuadPart, free.QuadPart};
    return false;
  });
  if (!st) return core::Fail(st.error());
  return found;
}

// Has three outcomes besides an error: true or false for a known state, and an empty optional when
// WMI lists no volume with this drive letter.
core::Result<std::optional<bool>> SystemVolumeEncrypted() {
  auto drive = SystemDrive();
  if (!drive) return core::Fail(drive.error());
  auto rows = WmiQuery(L"\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption",
                       Wide(fmt::format("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '{}'", *drive)),
                       {"ProtectionStatus"});
  if (!rows) {
    // No such namespace: the system has no volume encryption to speak of.
    if (core::Is(rows.error(), kWmiInvalidNamespace)) return std::optional<bool>(false);
    return core::Fail(rows.error());
  }
  if (rows->empty()) return std::optional<bool>();
  auto it = rows->front().find("ProtectionStatus");
  // A status that is absent or not a number leaves the pointer null and counts as not encrypted;
  // of the numbers, only 1 gives true.
  const auto* status = it == rows->front().end() ? nullptr : std::get_if<uint64_t>(&it->second);
  return std::optional<bool>(status != nullptr && *status == 1);
}

core::Result<std::string> SystemVolumeId(const SkipNotes& notes) {
  auto drive = SystemDrive();
  if (!drive) return core::Fail(drive.error());
  std::string id;
  auto st = EnumSystemDriveVolumes(*drive, notes, [&](const std::wstring& volume, const std::string&) {
    std::string name = Narrow(volume);
    if (name.size() < 49) {
      notes(fmt::format("DeviceID length is not 49 '{}'", name));
      return true;
    }
    // The name is "\\?\" (4 characters), "Volume{" (7), the GUID (36) and "}\" (2), 49 in all. The
    // GUID therefore starts at 11, and the length test above keeps substr within the name.
    id = name.substr(11, 36);
    return false;
  });
  if (!st) return core::Fail(core::Wrapf(st.error(), "enumVolume '{}'", st.error()));
  if (id.empty()) return core::Fail(core::Errorf("Cannot find system volume '{}'", *drive));
  return id;
}

// Lists one entry per extent in the system's order, so a volume spread over disks 0 and 1 gives
// two names, and a disk that holds two extents appears twice.
core::Result<std::vector<std::string>> VolumeDiskExtents(const std::filesystem::path& volume) {
  win::OwnedHandle volumeHandle(
      CreateFileW(volume.wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  HANDLE h = volumeHandle.get();
  if (h == INVALID_HANDLE_VALUE) return core::Fail(CallError("CreateFile", GetLastError()));
  // Aligned because the bytes are read as a VOLUME_DISK_EXTENTS below. The structure ends in an
  // array of varying length; a list too long for the buffer makes DeviceIoControl fail, so the
  // loop does not see a partial one.
  alignas(VOLUME_DISK_EXTENTS) char buf[4096];
  DWORD got = 0;
  if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf, sizeof buf, &got, nullptr)) {
    return core::Fail(CallError("DeviceIoControl", GetLastError()));
  }
  const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buf);
  std::vector<std::string> out;
  for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i) {
    // SystemDiskSerial compares this text with WMI's DeviceID letter for letter, so the spelling
    // and the capitals matter.
    out.push_back(fmt::format("\\\\.\\PHYSICALDRIVE{}", extents->Extents[i].DiskNumber));
  }
  return out;
}

core::Result<std::string> SystemDiskSerial() {
  const char* root = std::getenv("SYSTEMROOT");
  std::string drive = root != nullptr ? std::string(root).substr(0, 2) : std::string();
  // Without a backslash at the end, "\\?\C:" opens the volume itself; with one it would name the
  // root folder.
  std::string volume = "\\\\?\\" + drive;
  auto disks = VolumeDiskExtents(volume);
  if (!disks) return core::Fail(disks.error());
  // A volume on no physical disk (a mapped or virtual drive) has no serial to report.
  if (disks->empty()) return std::string();
  auto rows = WmiQuery(L"ROOT\\CIMV2", L"SELECT DeviceID, SerialNumber FROM Win32_DiskDrive", {"DeviceID", "SerialNumber"});
  if (!rows) return core::Fail(rows.error());
  for (const auto& row : *rows) {
    // Only the disk of the first extent is looked up, even if the volume spans several. A disk
    // that WMI lists without a serial number gives empty text, not an error.
    if (TextOf(row, "DeviceID") == disks->front()) return TextOf(row, "SerialNumber");
  }
  return core::Fail(core::Errorf("Cannot find disk {}", disks->front()));
}

core::Result<std::vector<NetInterface>> ListNetInterfaces() {
  std::vector<NetInterface> out;
  auto st = EachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    NetInterface ni;
    ni.name = a.FriendlyName != nullptr ? Narrow(a.FriendlyName) : std::string(a.AdapterName != nullptr ? a.AdapterName : "");
    // IfIndex is 0 when the adapter has no IPv4, and the IPv6 index is then used.
    ni.index = a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex;
    ni.up = a.OperStatus == IfOperStatusUp;
    ni.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        // The addresses are copied as raw bytes in network order, 4 for IPv4 and 16 for IPv6, so
        // the length tells the family. Port and IPv6 scope are dropped.
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        ni.addresses.emplace_back(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        ni.addresses.emplace_back(b, b + 16);
      }
    }
    out.push_back(std::move(ni));
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<std::vector<std::vector<uint8_t>>> AdapterHardwareAddresses() {
  std::vector<std::vector<uint8_t>> out;
  auto st = EachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    // An adapter without a hardware address, such as the loopback, adds an empty entry, so the
    // list has one entry per adapter. The cap keeps the copy inside the fixed PhysicalAddress
    // array.
    out.emplace_back(a.PhysicalAddress, a.PhysicalAddress + std::min<ULONG>(a.PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
  });
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace platform
