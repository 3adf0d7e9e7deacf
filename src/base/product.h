#pragma once

// Fixed texts of the program that several parts share.
namespace base {
inline constexpr const char* kMutexName = "VandroServer_v1";
inline constexpr const char* kAppTag = "vandro-server";  // "X-App" header value, updater slug
inline constexpr const char* kImageName = "oradesk.exe";
inline constexpr const char* kWindowTitle = "Nimbrel服务端";
inline constexpr int kWindowWidth = 720;
inline constexpr int kWindowHeight = 700;
inline constexpr const char* kFatalCaption = "Nimbrel服务端启动失败";
}  // namespace base
