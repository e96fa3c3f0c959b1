// The clipboard image. The clipboard program writes the image into an empty ".bin"
// attachment through our own handle of it; the bytes are then saved again as an
// image whose extension follows their content, and the ".bin" file goes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/attachments.h"
#include "proc/command.h"

namespace kestrune::control {
namespace {

using fileutil::File;

constexpr auto kClipboardReadTimeout = std::chrono::seconds(10);
// PNG first: it keeps what a screenshot tool put there without loss.
constexpr std::string_view kClipboardTypes[] = {"image/png", "image/jpeg"};

std::vector<std::string> ClipboardCommand(std::string_view type) {
  auto wayland = Getenv("WAYLAND_DISPLAY");
  auto path = Getenv("PATH");
  if (wayland && !wayland->empty() && proc::LookPath("wl-paste", path.value_or("")))
    return {"wl-paste", "--no-newline", "--type", std::string(type)};
  return {"xclip", "-selection", "clipboard", "-t", std::string(type), "-o"};
}

// Runs the clipboard program with its standard output into file.
Error ReadClipboardInto(const Context& ctx, const File& file, std::string_view type) {
  std::vector<std::string> argv = ClipboardCommand(type);
  auto timed = WithTimeout(ctx, kClipboardReadTimeout);
  proc::Command cmd(timed.ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto errors = std::make_shared<proc::BufferWriter>();
  cmd.std_out = proc::Stdio::Fd(file.fd());
  cmd.std_err = proc::Stdio::To(errors);
  Error err = cmd.Run();
  timed.cancel();
  if (!err) return {};
  std::string said(strings::TrimSpace(errors->Contents()));
  return Errorf("read clipboard image: %s", said.empty() ? err.Text() : said);
}

Result<std::string> SaveClipboardType(const Context& ctx, std::string_view root, std::string_view type) {
  auto dir = detail::ensureAttachmentRootIn(root);
  if (!dir) return Fail(dir.error());
  auto bin = detail::createAttachmentFileIn(*dir, ".bin");
  if (!bin) return Fail(bin.error());
  std::string base = filepath::Base(bin->rel);
  Error err = ReadClipboardInto(ctx, bin->file, type);
  if (Error closed = bin->file.Close(); !err) err = closed;
  Result<std::string> bytes = Fail(err);
  if (!err) {
    bytes = detail::readCheckedFile(
        dir->fd(), base, kAttachmentImageMaxBytes,
        {"attachment path must not be a symlink", "pasted image must be between 1 byte and 10 MB",
         "attachment changed while opening", "attachment changed while reading"});
  }
  (void)::unlinkat(dir->fd(), base.c_str(), 0);
  if (!bytes) return Fail(bytes.error());
  return SaveImageBytesInRoot(root, "", *bytes);
}

}  // namespace

Result<std::string> SaveClipboardImageInRoot(const Context& ctx, std::string_view root) {
  for (std::string_view type : kClipboardTypes) {
    if (auto saved = SaveClipboardType(ctx, root, type)) return saved;
  }
  return Fail(kErrNoClipboardImage);
}

}  // namespace kestrune::control
