#include "platform/http_download.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/windows/cert_store.hpp"

namespace platform {
namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* s, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's text for a WinHTTP or Win32 error code.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // WinHTTP's own codes are not in the system's message table, so its module is searched as well.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // With the allocate flag the API writes the address of a new block into text, hence the cast and
  // the LocalFree. On an English system code 5 comes back as "Access is denied." with a line break
  // and ends as "Access is denied (error 5)".
  const DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Narrow(text, static_cast<int>(n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? fmt::format("error {}", code) : fmt::format("{} (error {})", out, code);
}

struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// With SSL_CERT_FILE set, WinHTTP is told to let an unknown root pass (names and dates are
// still checked) and the chain is checked here instead: it must end in a root the system
// trusts or in one of the file's certificates, and name the host.
core::Status CheckServerChain(HINTERNET request, const std::wstring& host, const std::string& pemPath) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || server == nullptr)
    return core::Fail(fmt::format("no server certificate ({})", ErrorText(GetLastError())));
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> serverGuard(server,
                                                                                        &CertFreeCertificateContext);
  auto store = win::LoadPemStore(pemPath);
  if (!store) return core::Fail(fmt::format("cannot read the certificates of {}", pemPath));
  std::unique_ptr<void, void (*)(HCERTSTORE)> storeGuard(*store, [](HCERTSTORE s) { CertCloseStore(s, 0); });

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, server, nullptr, *store, &para, 0, nullptr, &chain))
    return core::Fail(fmt::format("cannot build the certificate chain ({})", ErrorText(GetLastError())));
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainGuard(chain,
                                                                                          &CertFreeCertificateChain);
  const DWORD errors = chain->TrustStatus.dwErrorStatus;
  if (errors != CERT_TRUST_NO_ERROR) {
    const DWORD allowed =
        CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    if ((errors & ~allowed) != 0 || chain->cChain == 0)
      return core::Fail(fmt::format("certificate chain not valid (trust status {:#x})", errors));
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    if (!win::HoldsSameCertificate(*store, root)) return core::Fail("certificate signed by unknown authority");
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was checked above
  std::wstring name = host;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) || status.dwError != 0)
    return core::Fail(fmt::format("certificate not valid for the host ({})", ErrorText(status.dwError)));
  return core::Ok();
}

// One asynchronous WinHTTP request: each call's completion arrives on a system thread and is
// waited for here in short slices, so that a stop or a stall can end the wait and close the
// request at any point. The request's handle owns this state and the read buffer: a call still
// in progress when the handle is closed may complete later (Wine finishes a pending read only
// when its socket does), and the state goes with the handle's last callback.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  // Set by OnStatus and cleared by WaitFor, so each completion is used once. The fields below
  // describe the call that has just completed.
  bool done = false;
  bool ok = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::string buffer = std::string(64 * 1024, '\0');
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  // The session and connection handles report here too, but carry no context.
  if (p == nullptr) return;
  // This is the handle's last callback, so nothing uses the state after it. It comes before the
  // lock because the mutex is deleted with the rest.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete p;
    return;
  }
  std::lock_guard lock(p->m);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p->ok = p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->bytes = *static_cast<DWORD*>(info);
      p->ok = p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->bytes = length;
      p->ok = p->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      p->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      p->ok = false;
      p->done = true;
      break;
    default:
      return;
  }
  p->cv.notify_all();
}

enum class Wait { kDone, kStopped, kStalled };

// The deadline is for one call, not for the download: with a stall time of 30 seconds, a slow
// transfer can run for hours as long as each call completes within that.
Wait WaitFor(Pending& p, const DownloadLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.stallTime;
  std::unique_lock lock(p.m);
  for (;;) {
    // The predicate is tested before sleeping, so a completion that came before the wait isn't
    // missed. Clearing done readies the state for the next call.
    if (p.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return p.done; })) {
      p.done = false;
      return Wait::kDone;
    }
    for (const auto& stop : limits.stops) {
      if (stop.stop_requested()) return Wait::kStopped;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Wait::kStalled;
  }
}

}  // namespace

core::Status HttpGet(std::string_view url, const DownloadLimits& limits, const BodySink& sink) {
  const std::string urlText(url);
  auto fail = [&](std::string reason) { return core::Fail(core::Errorf("Get \"{}\": {}", urlText, reason)); };
  auto failLast = [&](const char* call) { return fail(fmt::format("{}: {}", call, ErrorText(GetLastError()))); };

  const std::wstring wideUrl = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts))
    return fail("unsupported or malformed URL");
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return fail("unsupported protocol");
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  // The system's proxy settings: automatic where the system offers it, else the configured one.
  Handle session(WinHttpOpen(L"orbix-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session)
    session.reset(WinHttpOpen(L"orbix-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session) return failLast("WinHttpOpen");
  if (WinHttpSetStatusCallback(session.get(), &OnStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return failLast("WinHttpSetStatusCallback");
  // No overall limit; the stall time bounds each step here, and the system's own limits are
  // set no shorter.
  const int stallMs = static_cast<int>(std::clamp<std::int64_t>(limits.stallTime.count(), 1, 24 * 3600) * 1000);
  WinHttpSetTimeouts(session.get(), stallMs, stallMs, stallMs, stallMs);

  Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failLast("WinHttpConnect");
  HINTERNET request = WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return failLast("WinHttpOpenRequest");
  auto* owned = new Pending;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(owned);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    const DWORD error = GetLastError();
    WinHttpCloseHandle(request);
    delete owned;
    return fail(fmt::format("WinHttpSetOption: {}", ErrorText(error)));
  }
  Pending& pending = *owned;
  // The request is closed on every way out without waiting for a call in progress: its last
  // callback frees the state.
  struct CloseAtEnd {
    HINTERNET h;
    ~CloseAtEnd() { WinHttpCloseHandle(h); }
  } closeAtEnd{request};

  const char* certFile = std::getenv("SSL_CERT_FILE");
  const bool ownRoots = secure && certFile != nullptr && *certFile != '\0';
  if (ownRoots) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    // The root is checked here only once the answer is in, so no redirect is followed to a
    // host whose certificate nobody has checked before the request reaches it. Without the
    // file, WinHTTP itself checks each hop against the system's store and the hop's own host.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
      return failLast("WinHttpSetOption");
  }

  auto step = [&](const char* call, BOOL started) -> std::optional<core::Status> {
    if (!started) return failLast(call);
    switch (WaitFor(pending, limits)) {
      case Wait::kStopped:
        return fail("download abandoned at stop");
      case Wait::kStalled:
        return fail(fmt::format("{}: no progress within {}s", call, limits.stallTime.count()));
      case Wait::kDone:
        break;
    }
    if (!pending.ok) return fail(fmt::format("{}: {}", call, ErrorText(pending.error)));
    return std::nullopt;
  };

  if (auto st = step("WinHttpSendRequest", WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                               WINHTTP_NO_REQUEST_DATA, 0, 0, context)))
    return *st;
  if (auto st = step("WinHttpReceiveResponse", WinHttpReceiveResponse(request, nullptr))) return *st;
  if (ownRoots) {
    if (auto st = CheckServerChain(request, host, certFile); !st) return fail(st.error().Message());
    DWORD code = 0, codeSize = sizeof code;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &code, &codeSize, WINHTTP_NO_HEADER_INDEX) &&
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308))
      return fail(fmt::format("redirect (HTTP {}) not followed while SSL_CERT_FILE is in use", code));
  }

  const auto tooLarge = [&] {
    return core::Fail(core::Wrapf(kDownloadTooLarge, "Get \"{}\": package larger than {} bytes", urlText, limits.maxBytes));
  };
  std::optional<std::uint64_t> announced;
  wchar_t lengthText[32] = {};
  DWORD lengthSize = sizeof lengthText;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lengthText, &lengthSize,
                          WINHTTP_NO_HEADER_INDEX)) {
    announced = std::wcstoull(lengthText, nullptr, 10);
    if (*announced > limits.maxBytes) return tooLarge();
  }

  std::uint64_t received = 0;
  std::string& buffer = pending.buffer;
  for (;;) {
    // Only what has arrived is read: a read asked for more can block its caller until the
    // socket delivers (Wine does so), out of reach of a stop.
    if (auto st = step("WinHttpQueryDataAvailable", WinHttpQueryDataAvailable(request, nullptr))) return *st;
    const DWORD available = std::min<DWORD>(pending.bytes, static_cast<DWORD>(buffer.size()));
    if (available == 0) break;
    if (auto st = step("WinHttpReadData", WinHttpReadData(request, buffer.data(), available, nullptr))) return *st;
    const DWORD read = pending.bytes;
    if (read == 0) break;
    if (read > limits.maxBytes - received) return tooLarge();
    received += read;
    if (auto st = sink(std::string_view(buffer.data(), read)); !st) return st;
  }
  if (announced && received < *announced)
    return fail(fmt::format("transfer closed with {} bytes remaining to read", *announced - received));
  return core::Ok();
}

}  // namespace platform
