#include "internal/download/download.h"

namespace loomcrest::download {

const core::Error ErrHTTPStalled = core::NewError("http_stalled");
const core::Error ErrUnsupportedURLScheme = core::NewError("unsupported_url_scheme");

std::string PartPath(std::string_view dest) { return std::string(dest) + ".part"; }
std::string MetaPath(std::string_view dest) { return std::string(dest) + ".part.meta.json"; }
std::string EncodePartMeta(const partMeta&) { return {}; }
core::Result<partMeta> DecodePartMeta(std::string_view) { return core::Fail("not implemented"); }
core::Result<partMeta> ReadPartMeta(const std::string&) { return core::Fail("not implemented"); }
core::Error WritePartMeta(const std::string&, const partMeta&) { return core::NewError("not implemented"); }

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)) {}

HTTPClientPtr DefaultHTTPClient() {
  static const HTTPClientPtr client = std::make_shared<HTTPClient>();
  return client;
}

DownloadOutcome DownloadToFile(const core::ContextPtr&, const HTTPClientPtr&, std::string_view, std::string_view,
                               int64_t, int64_t, const ProgressPtr&) {
  return {std::nullopt, nullptr, core::NewError("not implemented")};
}

}  // namespace loomcrest::download
