#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/config.h"

namespace desktop {

// Every byte outside the URI's unreserved set (letters, digits, "-", ".",
// "_", "~") becomes "%" and two upper-case hex digits; UTF-8 text is
// encoded byte by byte.
std::string PercentEncode(std::string_view text);

// The link client apps import:
//   hysteria2://<password>@<host>:<port>/?sni=<host>#<label>
// with the served host name, the listen port and a label naming the program
// and the host. Fails with a text for the operator when the listen address
// has no fixed port to put in the link.
base::Result<std::string> ClientURI(const Config& cfg);

// The QR code of `text` as a self-contained SVG document: byte mode, error
// correction M, a quiet zone of 4 modules, one module per user unit.
base::Result<std::string> QrCodeSvg(std::string_view text);

}  // namespace desktop
