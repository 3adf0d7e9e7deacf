#include "hy2/reset_secret.h"

#include <gnutls/crypto.h>

#include <cstring>

#include "base/files.h"

namespace hy2 {

base::Result<ResetSecret> LoadOrCreateResetSecret(const std::string& path) {
  ResetSecret secret{};
  if (!path.empty()) {
    auto text = base::ReadFile(path);
    if (text.ok() && text->size() == secret.size()) {
      std::memcpy(secret.data(), text->data(), secret.size());
      return secret;
    }
    // A file cut short or overwritten is replaced; clients then wait out
    // their idle time once, as without the file.
    if (!text.ok() && !text.error().Is(base::ErrorKind::kNotFound)) {
      return text.error().Wrap("reset secret: ");
    }
  }
  if (gnutls_rnd(GNUTLS_RND_KEY, secret.data(), secret.size()) != 0) {
    return base::Error("reset secret: no random bytes");
  }
  if (path.empty()) return secret;
  auto st = base::WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  if (!st.ok()) return st.error().Wrap("reset secret: ");
  return secret;
}

}  // namespace hy2
