/*
 * Creates a fresh minisign key pair in a private temporary directory by running the minisign
 * command, and signs test payloads with that same command. Payloads and signatures are written as
 * files in that directory and read back as text, so callers get exactly what the tool produced.
 * The destructor removes the directory and everything in it. Copying is deleted so that two
 * objects never remove the same directory.
 */
#pragma once

// A throw-away minisign key pair made with the minisign tool, and signatures made
// with it, for tests of signature checks.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavro::test {

class MinisignKeys {
 public:
  MinisignKeys() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavro-minisign-XXXXXX").string();
    // mkdtemp fills in the XXXXXX suffix in place, which is why templ's own buffer is passed;
    // afterwards templ holds the created path.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    run("minisign -G -W -p " + quoted(pub_path()) + " -s " + quoted(sec_path()));
  }
  ~MinisignKeys() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(dir_, ec);
  }
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  // The public-key file text (comment line and key line).
  std::string public_key_text() const { return read(pub_path()); }
  // The key line alone.
  std::string public_key_line() const {
    std::string text = public_key_text();
    std::size_t nl = text.find('\n');
    // If the text has no newline, nl is npos and nl + 1 wraps to 0, so the whole text is taken as
    // the key line.
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // The signature file text for these bytes; legacy signs without prehashing.
  std::string sign(std::string_view payload, std::string_view trusted_comment = "tavro test",
                   bool legacy = false) const {
    std::string file = write_payload(payload);
    return sign_file(file, trusted_comment, legacy);
  }
  std::string sign_file(const std::string& file, std::string_view trusted_comment = "tavro test",
                        bool legacy = false) const {
    std::string sig = file + ".minisig";
    // Each argument goes through quoted so that paths and trusted comments containing spaces or
    // quotes reach minisign as single words.
    run("minisign -S -s " + quoted(sec_path()) + (legacy ? " -l" : "") + " -m " + quoted(file) +
        " -x " + quoted(sig) + " -t " + quoted(std::string(trusted_comment)));
    return read(sig);
  }

  std::string write_payload(std::string_view payload) const {
    // counter_ is mutable so const callers still get a new file per payload (payload-0, payload-1,
    // and so on); sign_file writes the signature beside it with .minisig appended.
    std::string file = (dir_ / ("payload-" + std::to_string(counter_++))).string();
    std::ofstream out(file, std::ios::binary);
    out.write(payload.data(), std::streamsize(payload.size()));
    return file;
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string pub_path() const { return (dir_ / "key.pub").string(); }
  std::string sec_path() const { return (dir_ / "key.sec").string(); }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    // Shell single-quoting: each ' closes the quote, adds an escaped quote and reopens, so a'b
    // becomes 'a'\''b'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static void run(const std::string& command) {
    // Output is discarded, and any nonzero status from std::system becomes an exception naming the
    // command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }

  std::filesystem::path dir_;
  mutable int counter_ = 0;
};

}  // namespace tavro::test
