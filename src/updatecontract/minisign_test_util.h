// A real minisign key pair made for a test by Debian's minisign program, which signs
// files the way a release publisher does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::updatecontract::testing {

class MinisignKey {
 public:
  MinisignKey() {
    const auto out = run({"-G", "-W", "-p", dir_.Join("key.pub"), "-s", dir_.Join("key.sec")});
    EXPECT_TRUE(out.err.ok()) << out.err.Text() << out.output;
    public_key_ = fileutil::testing::ReadFileOrDie(dir_.Join("key.pub"));
  }

  // The public-key file's text.
  const std::string& public_key() const { return public_key_; }

  // The signature file of data: pre-hashed, or the legacy form over the bytes.
  std::string Sign(const std::string& data, bool legacy = false) const {
    fileutil::testing::WriteFileOrDie(dir_.Join("message"), data);
    std::vector<std::string> args = {
        "-S", "-s", dir_.Join("key.sec"), "-m", dir_.Join("message"), "-x", dir_.Join("message.minisig")};
    if (legacy) args.push_back("-l");
    const auto out = run(args);
    EXPECT_TRUE(out.err.ok()) << out.err.Text() << out.output;
    return fileutil::testing::ReadFileOrDie(dir_.Join("message.minisig"));
  }

 private:
  static proc::Command::OutputResult run(std::vector<std::string> args) {
    proc::Command cmd(Context::Background(), "minisign", std::move(args));
    return cmd.CombinedOutput();
  }

  fileutil::testing::TempDir dir_;
  std::string public_key_;
};

}  // namespace kestrune::updatecontract::testing
