#pragma once

// Fixed texts of the program that several parts share: its names, and the
// names it gives to things outside it (files, windows, rules, agents).
namespace base {
inline constexpr const char* kMutexName = "VandroServer_v1";
inline constexpr const char* kAppTag = "vandro-server";  // "X-App" header value, updater slug
inline constexpr const char* kProgramName = "oradesk";   // usage text, Linux tray and its folder
inline constexpr const char* kImageName = "oradesk.exe";
inline constexpr const char* kWindowTitle = "Nimbrel服务端";
// The title, and install folder, of releases before the present one.
inline constexpr const char* kFormerTitle = "Vandro服务端";
inline constexpr int kWindowWidth = 720;
inline constexpr int kWindowHeight = 700;
inline constexpr const char* kFatalCaption = "Nimbrel服务端启动失败";
inline constexpr const char* kTrayTooltip = "Nimbrel服务端 — 运行中（双击打开 Dashboard）";
// The name the first log line gives the program ("starting <name> v...").
inline constexpr const char* kLogName = "vandro-desktop";

// Temporary files of an update: the downloaded installer's name (and on
// Linux its folder's) starts with the first, the installer's log is
// "<second><pid>.log".
inline constexpr const char* kUpdateFilePrefix = "vandro_update_";
inline constexpr const char* kInstallLogPrefix = "vandro_install_";

inline constexpr const char* kUpdaterUserAgent = "vandro-updater/1.0";
inline constexpr const char* kDnsApiUserAgent = "vandro-ddns/1.0 (support@vandro.app)";

// The Linux tray icon's name; its file is "<name>.png" in a folder of the
// same name.
inline constexpr const char* kTrayIconName = "oradesk-tray";

// Windows: the firewall rule the program adds and removes, and the classes
// of its hidden windows.
inline constexpr const char* kFirewallRuleName = "Nimbrel服务端 (UDP)";
inline constexpr const wchar_t* kTrayWindowClass = L"OradeskTrayWindow";
inline constexpr const wchar_t* kSessionEndWindowClass = L"OradeskSessionEnd";
}  // namespace base
