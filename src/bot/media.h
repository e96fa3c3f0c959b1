// Files and images a chat sends with a message (as links), downloaded, saved as
// attachments where the chat's session reads them, and referenced in the prompt.
//
// A link comes from whoever writes to the bot, so a download may only reach public
// addresses: never the owner's machine, a service on its loopback or its local
// network, on the first hop or after a redirect.
//
//   SavedMedia saved = SaveInboundMedia(ctx, workspace, msg.media_urls);
//   prompt = AppendMediaRefs(msg.text, saved.paths);  // saved.errors: tell the chat
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fileref/mime_table.h"
#include "netclient/fetch_guard.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "netclient/public_address.h"
#include "netclient/url.h"

namespace kestrune::bot {

// At most this much of a response is kept: 25 MiB per file.
inline constexpr int64_t kMediaMaxBytes = 25 << 20;

struct SavedMedia {
  // Paths of the saved files relative to the root they were saved under, in the
  // order of the links.
  std::vector<std::string> paths;
  // One per link that could not be saved, in the order of the links.
  std::vector<Error> errors;
};

struct MediaDownloadOptions {
  // Where names are looked up and which addresses may be reached; the system's
  // resolver and public addresses only unless a test says otherwise.
  netclient::FetchResolver resolve = netclient::SystemResolve;
  netclient::AddressRule allowed = netclient::IsPublicAddress;
  // Connecting, redirects and the body together.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // The proxies of the environment by default.
  netclient::ProxySettings proxy = EnvironmentProxy();

  static netclient::ProxySettings EnvironmentProxy() {
    netclient::ProxySettings proxy;
    proxy.mode = "env";
    return proxy;
  }
  // The system's table when null.
  const fileref::MimeTable* types = nullptr;
};

// One HTTP client for every download; safe for concurrent use.
class MediaDownloader {
 public:
  static Result<std::shared_ptr<const MediaDownloader>> New(MediaDownloadOptions options);
  // The downloader of the gateway, made on first use.
  static Result<std::shared_ptr<const MediaDownloader>> Default();

  // Downloads url and saves it under root; the saved path relative to root.
  Result<std::string> SaveOne(const Context& ctx, const std::string& root, const std::string& url) const;
  // Every link on its own, one after another; a failure never stops the rest.
  SavedMedia Save(const Context& ctx, const std::string& root, const std::vector<std::string>& urls) const;

 private:
  MediaDownloader(netclient::Client client, const fileref::MimeTable* types)
      : client_(std::move(client)), types_(types) {}
  netclient::Client client_;
  const fileref::MimeTable* types_;
};

// Save through the default downloader.
SavedMedia SaveInboundMedia(const Context& ctx, const std::string& root, const std::vector<std::string>& urls);

// The name whose extension an attachment keeps: the last element of the link's path,
// else "media" with the first extension the table lists for the content type
// ("media.bin" when it lists none).
std::string MediaFilename(const netclient::URL& url, std::string_view content_type,
                          const fileref::MimeTable& types);

// text followed by an "Attachments:" block with one "@path" line per saved file;
// text unchanged when none was saved.
std::string AppendMediaRefs(const std::string& text, const std::vector<std::string>& paths);

}  // namespace kestrune::bot
