/*
 * Checks for a release, downloads and verifies its package, and installs it from the cache,
 * reporting to the page through callbacks. CheckUpdate puts failures inside its answer, while
 * DownloadUpdate and InstallUpdate pass theirs through failUpdate, which logs, emits an "error"
 * event and returns the error. Package bytes go from downloadVerify into cache_, and install reads
 * the package back from there, so a download must have been saved before an install can succeed.
 * The methods share deps_ and cache_, both set in the constructor.
 */
#include "desktop/update/updater.h"

#include "base/log.h"
#include "desktop/update/download.h"
#include "desktop/update/evaluate.h"
#include "desktop/update/fetch.h"
#include "i18n/shown.h"
#include "updatecontract/minisign.h"
#include "updatecontract/urls.h"

namespace kestrune::desktop::update {
namespace {

// The App's callbacks run here, so an exception of theirs becomes an error.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    // A callable that returns Error gets the exception as that value; one that returns a Result
    // needs it wrapped by Fail.
    if constexpr (std::is_same_v<decltype(f()), Error>) {
      return ErrorFromCurrentException();
    } else {
      return Fail(ErrorFromCurrentException());
    }
  }
}

// The words of a failure for the log: its English form, where the library's own words
// stand (the frames the updater says are said in the interface's language when made).
std::string LoggedWords(const Error& err, const SaidReason& said) {
  auto english = said.forms.find("en");
  return english != said.forms.end() ? english->second : err.Text();
}

}  // namespace

// cache_ is built from deps_, since the argument has been moved from by then; deps_ must therefore
// stay declared before cache_ in the class. clock is dereferenced here and must not be null.
Updater::Updater(UpdaterDeps deps)
    : deps_(std::move(deps)),
      cache_(deps_.cache_root, deps_.settings.channel, updatecontract::CurrentPlatform(), *deps_.clock) {}

Result<netclient::Client> Updater::newClient(bool ipv4_only) const {
  return guarded([&] {
    return deps_.new_client ? deps_.new_client(ipv4_only) : NewHTTPClient(deps_.config_root, ipv4_only);
  });
}

// Overrides BaseInfo so that the page offers no self-install, and clears the manual reason so that
// disabledReason stands alone as the explanation.
UpdateInfo Updater::disabledInfo(std::string_view reason) const {
  UpdateInfo info = BaseInfo(deps_.settings);
  info.can_self_update = false;
  info.manual_only = true;
  info.manual_reason.clear();
  info.manual_reason_forms.clear();
  info.disabled_reason = std::string(reason);
  return info;
}

UpdateInfo Updater::errorInfo(const Error& err) const {
  UpdateInfo info = BaseInfo(deps_.settings);
  // The page shows it: a cause the network or the system gave in the interface's
  // language, which a Chinese line says without the library's words; the log keeps them.
  SaidReason said = SayReason(err);
  log::Warn("update check failed", {{"err", LoggedWords(err, said)}});
  info.err = std::move(said.text);
  info.err_forms = std::move(said.forms);
  return info;
}

Result<updatecontract::Manifest> Updater::fetchManifest(const Context& ctx,
                                                        const netclient::Client& client) const {
  // The timeout spans the whole manifest fetch; package downloads get the caller's ctx without it.
  auto bounded = WithTimeout(ctx, std::chrono::duration_cast<Context::Duration>(deps_.manifest_timeout));
  auto manifest = FetchManifestFromEndpoints(bounded.ctx, client, {ManifestEndpoint(deps_.settings)},
                                             deps_.settings, deps_.retry_delay);
  bounded.cancel();
  return manifest;
}

UpdateInfo Updater::CheckUpdate(const Context& ctx) const {
  if (deps_.settings.channel == "local") return disabledInfo("local");
  auto client = newClient(false);
  if (!client) return errorInfo(client.error());
  auto manifest = fetchManifest(ctx, *client);
  // Must come before the general error line, or an unpublished manifest would show as a failure
  // rather than as updates being switched off.
  if (!manifest && manifest.error().Is(kErrManifestNotPublished)) return disabledInfo("manifest_missing");
  if (!manifest) return errorInfo(manifest.error());
  return Evaluate(deps_.settings, deps_.settings.version, *manifest, cache_);
}

void Updater::OpenDownloadPage(const Context& ctx) const {
  if (deps_.settings.channel == "local") return;
  // The default page stands unless a manifest arrives and names another, so a failed fetch still
  // leaves a page to open.
  std::string page = DefaultDownloadPage(deps_.settings);
  if (auto client = newClient(false)) {
    // The fetch has checked a named page against the address rules.
    auto manifest = fetchManifest(ctx, *client);
    if (manifest && !manifest->download_page.empty()) page = manifest->download_page;
  }
  if (deps_.open_url) (void)guarded([&] { return deps_.open_url(page); });
}

Result<std::string> Updater::downloadVerify(const Context& ctx, const updatecontract::Asset& asset) const {
  // Refused before any client is made, so a bad address causes no request.
  if (Error err = updatecontract::ValidateAssetURLs(asset, deps_.settings.site_host)) {
    return Fail(i18n::SayError(i18n::text::kUpdateUntrustedAssetFmt, err));
  }
  const netclient::Client client = TRY(newClient(false));
  // Not wrapped in TRY: without an IPv4 client the download gets nullptr and goes on with the
  // ordinary one.
  auto ipv4 = newClient(true);
  const std::string bytes = TRY(Download(
      ctx, client, ipv4 ? &*ipv4 : nullptr, asset.url, asset.size,
      [this](int64_t received, int64_t total) { emitProgress("downloading", received, total); },
      deps_.retry_delay));
  emitProgress("verifying", asset.size, asset.size);
  const std::string sig = TRY(FetchBytes(ctx, client, asset.sig, kMaxSignatureBytes, deps_.retry_delay));
  // Signature and digest must both pass before the bytes are returned; the caller saves whatever
  // comes back.
  TRY(VerifySignature(deps_.settings, bytes, sig));
  TRY(CheckSHA256(bytes, asset.sha256));
  return bytes;
}

Result<UpdateDownloadResult> Updater::download(const Context& ctx) const {
  const netclient::Client client = TRY(newClient(false));
  const updatecontract::Manifest manifest = TRY(fetchManifest(ctx, client));
  const std::optional<updatecontract::Asset> asset = manifest.Asset();
  if (!asset)
    return Fail(i18n::SayError(i18n::text::kUpdateNoArtifactFmt, updatecontract::CurrentPlatform()));
  // The signature binds no version, so an older signed manifest could be replayed.
  if (!IsNewer(manifest.version, deps_.settings.version)) {
    return Fail(i18n::SayError(i18n::text::kUpdateNotNewerFmt, manifest.version, deps_.settings.version));
  }
  const std::string bytes = TRY(downloadVerify(ctx, *asset));
  const CachedUpdate saved = TRY(cache_.Save(manifest.version, *asset, bytes));
  emitProgress("downloaded", saved.size, saved.size);
  return UpdateDownloadResult{saved.version, saved.channel, saved.path, saved.size, saved.sha256};
}

Result<std::optional<UpdateDownloadResult>> Updater::DownloadUpdate(const Context& ctx) const {
  if (!deps_.settings.self_update_allowed) {
    OpenDownloadPage(ctx);
    return std::nullopt;
  }
  auto result = download(ctx);
  if (!result) return Fail(failUpdate(result.error()));
  return std::optional(*std::move(result));
}

Error Updater::install() const {
  const VerifiedPackage package = TRY(cache_.ReadVerified());
  // The cache can outlive the build that filled it: a package saved as v1.4.0 is refused once
  // v1.4.0 itself is running.
  if (!IsNewer(package.meta.version, deps_.settings.version)) {
    return i18n::SayError(i18n::text::kUpdateCachedNotNewerFmt, package.meta.version, deps_.settings.version);
  }
  emitProgress("installing", package.meta.size, package.meta.size);
  // An error here returns before "done" and quit, so a failed install leaves the App running.
  TRY(guarded([&] { return deps_.apply(deps_.settings, package.meta.path); }));
  emitProgress("done", package.meta.size, package.meta.size);
  // Comes after "done" is emitted, as the process may end inside quit. The lambda returns an Error
  // only because guarded needs a type that can hold the exception.
  if (deps_.quit) {
    (void)guarded([&] {
      deps_.quit();
      return Error();
    });
  }
  return {};
}

Error Updater::InstallUpdate(const Context& ctx) const {
  if (!deps_.settings.self_update_allowed) {
    OpenDownloadPage(ctx);
    return {};
  }
  if (Error err = install()) return failUpdate(err);
  return {};
}

Error Updater::ApplyUpdate(const Context& ctx) const {
  // A failed download ends here, already reported by failUpdate. Having opened the page is no
  // failure, so InstallUpdate still runs and opens it again.
  TRY(DownloadUpdate(ctx));
  return InstallUpdate(ctx);
}

Error Updater::failUpdate(Error err) const {
  SaidReason said = SayReason(err);
  log::Warn("update failed", {{"err", LoggedWords(err, said)}});
  emitProgress("error", 0, 0, std::move(said));
  return err;
}

void Updater::emitProgress(std::string_view phase, int64_t received, int64_t total, SaidReason err) const {
  if (!deps_.emit) return;
  const Json payload(
      UpdateProgress{std::string(phase), received, total, std::move(err.text), std::move(err.forms)});
  // A page that cannot be told changes nothing of the update itself.
  (void)guarded([&] {
    deps_.emit(kProgressEvent, payload);
    return Error();
  });
}

}  // namespace kestrune::desktop::update
