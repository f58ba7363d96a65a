#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::engine {

// One OpenVPN profile (TOpenVPNConf) held in memory as its lines. Opening checks that the file
// exists and that its first "remote" line names a host and a numeric port; a profile that fails
// either check is refused. Setters change only the lines in memory; Save writes them back, in the
// encoding the file was read with.
//
// Words of a line are the pieces between single spaces (two spaces make an empty word, tabs do
// not separate); a word that starts with a double quote runs to the closing quote. The key of
// a line is its first word, compared trimmed and with A-Z lower-cased.
//
// Every failure is a std::runtime_error carrying the message; the object is left as it was.
//
// The client itself only opens a downloaded profile and reads its path; the editing calls
// (port, protocol) and the name and folder readers are the editor's interface for profiles
// changed before a connect, each with its tests.
class OvpnProfile {
 public:
  // Protocol codes of the "proto" line.
  static constexpr int kProtoTcp = 8737;
  static constexpr int kProtoUdp = 8739;

  // Fails with "file <path> not found", "Open Conifguration item not found remote" or
  // "error <path>"; a read failure passes on as std::system_error.
  explicit OvpnProfile(const std::string& AFilePath);
  ~OvpnProfile();
  OvpnProfile(const OvpnProfile&) = delete;
  OvpnProfile& operator=(const OvpnProfile&) = delete;

  // Writes every line followed by CR LF to FilePath, with the byte-order mark it was read with.
  void Save() const;

  const std::string& FilePath() const { return path_; }
  // Folder of FilePath with its final '/'.
  std::string Directory() const;
  // File name without folder and extension.
  std::string Name() const;
  const std::string& ServerAddress() const { return serverAddress_; }
  std::int32_t ServerPort() const { return serverPort_; }
  // Rewrites the port word of the "remote" line; the rebuilt line is every word followed by
  // one space, a word that holds a space or starts with a quote quoted as SplitWords reads it.
  void SetServerPort(std::int32_t P);
  // kProtoTcp or kProtoUdp from the "proto" line; "invalid proto" for any other value.
  int Protocol() const;
  // Replaces the "proto" line with "proto tcp" or "proto udp"; "invalid proto setting" for any
  // other code.
  void SetProtocol(int V);
  // "TCP" or "UDP"; fails as Protocol does.
  std::string ProtocolStr() const;

  // The lines as held now (what Save would write).
  const std::vector<std::string>& Lines() const { return lines_; }

  // Words of one line as the profile sees them.
  static std::vector<std::string> SplitWords(const std::string& line);

  enum class Encoding : std::uint8_t { Plain, Utf8Bom, Utf16LE, Utf16BE };

 private:
  std::size_t IndexOfItem(const std::string& key) const;
  void ReadRemote();

  std::string path_;
  std::vector<std::string> lines_;
  std::string serverAddress_;
  std::int32_t serverPort_ = 0;
  Encoding encoding_ = Encoding::Plain;
};

}  // namespace tarnwick::engine
