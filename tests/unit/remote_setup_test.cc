#include "app/remote_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/secret_file.h"

namespace {

// A private directory of files for one test, removed afterwards.
class Files {
 public:
  Files() {
    char pattern[] = "/tmp/remote-setup-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~Files() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string fifo(const std::string& name) {
    mkfifo(path(name).c_str(), 0600);
    return path(name);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(SecretFile, OneTrailingLineEndIsRemovedNothingElse) {
  Files files;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s3cret", "s3cret"},     {"s3cret\n", "s3cret"},   {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"}, {" s3cret \n", " s3cret "}, {"s3cret\r", "s3cret\r"},
      {"a\nb\n", "a\nb"},
  };
  for (const auto& [content, secret] : cases) {
    const FileRead read = read_secret(files.write("secret", content));
    ASSERT_TRUE(read.content.has_value()) << read.fault;
    EXPECT_EQ(*read.content, secret);
  }
}

TEST(SecretFile, UnusableFilesSayWhyWithoutTheirContent) {
  Files files;
  const std::string big(kMaxSecretBytes + 1, 'x');
  struct Case {
    std::string path;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {files.path("absent"), "cannot be read: No such file or directory"},
      {files.dir(), "cannot be read: Is a directory"},
      {files.write("empty", ""), "the file is empty"},
      {files.write("newline", "\n"), "the file is empty"},
      {files.write("crlf", "\r\n"), "the file is empty"},
      {files.write("nul", std::string("pass\0word", 9)), "it holds a NUL byte"},
      {files.write("big", big), "the file is larger than 64 KiB"},
      {files.fifo("fifo"), "it is not a regular file but a FIFO"},  // opened, never waited on
      {"/dev/zero", "it is not a regular file but a device"},
  };
  for (const Case& c : cases) {
    const FileRead read = read_secret(c.path);
    EXPECT_FALSE(read.content.has_value()) << c.path;
    EXPECT_EQ(read.fault, c.fault) << c.path;
  }
  EXPECT_TRUE(read_secret(files.path("absent")).missing);
  EXPECT_TRUE(read_secret(files.write("max", std::string(kMaxSecretBytes, 'x'))).content);
}

// A shape-valid certificate block: a SEQUENCE holding a SEQUENCE (30 04 30 02 05 00).
constexpr const char* kPemCertificate =
    "-----BEGIN CERTIFICATE-----\nMAQwAgUA\n-----END CERTIFICATE-----\n";

TEST(SecretFile, CaFileMustHoldAPemCertificate) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kPemCertificate, true},
      {std::string("junk\n-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n") +
           kPemCertificate, true},  // a later block counts
      {"not a certificate at all\n", false},
      {"-----BEGIN CERTIFICATE-----\nMAQwAgUA\n", false},  // no end
      {"-----BEGIN PRIVATE KEY-----\nMAQwAgUA\n-----END PRIVATE KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\nMAQw*gUA\n-----END CERTIFICATE-----\n", false},  // not base64
      {"-----BEGIN CERTIFICATE-----\nMAUwAgUA\n-----END CERTIFICATE-----\n", false},  // truncated
      {"-----BEGIN CERTIFICATE-----\nMAIFAA==\n-----END CERTIFICATE-----\n", false},  // no inner
      {"-----BEGIN CERTIFICATE-----\nMAQwAgU\n-----END CERTIFICATE-----\n", false},   // cut base64
  };
  for (const auto& [text, holds] : cases) EXPECT_EQ(holds_pem_certificate(text), holds) << text;
}

// The start-up checks, each as the fatal line's text; nothing when accepted.
struct SetupCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  bool credentials;  // the files' directory is CREDENTIALS_DIRECTORY
  Settings settings;
  std::optional<std::string> fault;
};

Settings with(void (*change)(Settings&)) {
  Settings settings;
  change(settings);
  return settings;
}

std::optional<std::string> prepare(const SetupCase& c, Files& files, RemoteSetup& out) {
  for (const auto& [name, content] : c.files) files.write(name, content);
  Settings settings = c.settings;
  // Paths in the cases are file names in the test's directory.
  for (std::string* path : {&settings.influx_password_file, &settings.influx_token_file,
                            &settings.influx_cafile, &settings.mqtt_cafile, &settings.mqtt_cert,
                            &settings.mqtt_key, &settings.mqtt_password_file}) {
    if (!path->empty()) *path = files.path(*path);
  }
  return prepare_remote_setup(settings, c.credentials ? files.dir().c_str() : nullptr, out);
}

TEST(RemoteSetup, StartUpChecksNameTheOptionAndWhy) {
  const std::vector<SetupCase> cases = {
      {"defaults", {}, false, Settings{}, std::nullopt},
      {"url not http", {}, false, with([](Settings& s) { s.influx_url = "ftp://h"; }),
       "--influx-url: not an http:// or https:// URL"},
      {"url port", {}, false, with([](Settings& s) { s.influx_url = "http://h:0"; }),
       "--influx-url: the port is not a number from 1 to 65535"},
      {"url query", {}, false, with([](Settings& s) { s.influx_url = "http://h/?db=x"; }),
       "--influx-url: it holds a query or fragment (the bridge adds /write?db=...)"},
      {"mqtt port", {}, false, with([](Settings& s) { s.mqtt_port = "70000"; }),
       "--mqtt-port: the port is not a number from 1 to 65535"},
      {"influx user without password", {}, false,
       with([](Settings& s) { s.influx_user = "u"; }),
       "--influx-user: no password: give --influx-password-file or the credential influx-password"},
      {"mqtt user without password", {}, false, with([](Settings& s) { s.mqtt_user = "u"; }),
       "--mqtt-user: no password: give --mqtt-password-file or the credential mqtt-password"},
      {"password without user", {{"pw", "x"}}, false,
       with([](Settings& s) { s.influx_password_file = "pw"; }),
       "--influx-password-file: a password needs --influx-user"},
      {"mqtt password without user", {{"pw", "x"}}, false,
       with([](Settings& s) { s.mqtt_password_file = "pw"; }),
       "--mqtt-password-file: a password needs --mqtt-user"},
      {"token with user", {{"pw", "x"}, {"tok", "t"}}, false,
       with([](Settings& s) {
         s.influx_user = "u";
         s.influx_password_file = "pw";
         s.influx_token_file = "tok";
       }),
       "--influx-token-file: a token and --influx-user exclude each other"},
      {"token with a line break", {{"tok", "t\nX-Evil: 1"}}, false,
       with([](Settings& s) { s.influx_token_file = "tok"; }),
       "--influx-token-file: it holds a line break or other control character"},
      {"empty token", {{"tok", "\n"}}, false,
       with([](Settings& s) { s.influx_token_file = "tok"; }),
       "--influx-token-file: the file is empty"},
      {"missing password file", {}, false,
       with([](Settings& s) {
         s.influx_user = "u";
         s.influx_password_file = "absent";
       }),
       "--influx-password-file: cannot be read: No such file or directory"},
      {"cert without key", {{"c", "x"}}, false, with([](Settings& s) { s.mqtt_cert = "c"; }),
       "--mqtt-cert: a client certificate needs --mqtt-key"},
      {"key without cert", {{"k", "x"}}, false, with([](Settings& s) { s.mqtt_key = "k"; }),
       "--mqtt-key: a client key needs --mqtt-cert"},
      {"empty ca", {{"ca", ""}}, false, with([](Settings& s) { s.mqtt_cafile = "ca"; }),
       "--mqtt-cafile: the file is empty"},
      {"missing key", {{"c", "x"}}, false,
       with([](Settings& s) {
         s.mqtt_cert = "c";
         s.mqtt_key = "absent";
       }),
       "--mqtt-key: cannot be read: No such file or directory"},
      {"influx ca with http", {{"ca", "x"}}, false,
       with([](Settings& s) { s.influx_cafile = "ca"; }),
       "--influx-cafile: only an https:// --influx-url is verified"},
      {"influx ca missing", {}, false,
       with([](Settings& s) {
         s.influx_url = "https://h";
         s.influx_cafile = "absent";
       }),
       "--influx-cafile: cannot be read: No such file or directory"},
      {"empty credential", {{"influx-token", ""}}, true, Settings{},
       "credential influx-token: the file is empty"},
      {"empty database", {}, false, with([](Settings& s) { s.database = ""; }),
       "--influx-db: the database name is empty"},
      {"non-ascii broker", {}, false, with([](Settings& s) { s.mqtt_host = "br\xc3\xb6ker.lan"; }),
       "-h: the host name is not ASCII (give its xn-- form)"},
      {"user with a colon", {}, false, with([](Settings& s) { s.influx_user = "a:b"; }),
       "--influx-user: a user name for HTTP Basic authentication cannot hold a colon"},
      {"empty mqtt port", {}, false, with([](Settings& s) { s.mqtt_port = ""; }),
       "--mqtt-port: the port is not a number from 1 to 65535"},
      {"garbage mqtt ca", {{"ca", "garbage\n"}}, false,
       with([](Settings& s) { s.mqtt_cafile = "ca"; }),
       "--mqtt-cafile: it holds no PEM certificate"},
      {"garbage influx ca", {{"ca", "-----BEGIN CERTIFICATE-----\n"}}, false,
       with([](Settings& s) { s.influx_url = "https://h"; s.influx_cafile = "ca"; }),
       "--influx-cafile: it holds no PEM certificate"},
      {"password credential with user", {{"mqtt-password", "p\n"}}, true,
       with([](Settings& s) { s.mqtt_user = "u"; }), std::nullopt},
      {"proxy to an http database with a token credential", {{"influx-token", "t"}}, true,
       with([](Settings& s) {
         s.influx_url = "http://db.example";
         s.influx_proxy = "http://proxy:3128";
       }),
       "--influx-proxy: the database's password or token would reach the proxy in clear text over "
       "http://; use an https:// --influx-url"},
      {"proxy to an http database without credentials", {}, false,
       with([](Settings& s) {
         s.influx_url = "http://db.example";
         s.influx_proxy = "http://proxy:3128";
       }),
       std::nullopt},
      {"password credential without user is ignored", {{"mqtt-password", "p"}, {"influx-password", "p"}},
       true, Settings{}, std::nullopt},
  };
  for (const SetupCase& c : cases) {
    Files files;
    RemoteSetup out;
    EXPECT_EQ(prepare(c, files, out), c.fault) << c.what;
  }
}

TEST(RemoteSetup, DefaultsAddNothing) {
  Files files;
  RemoteSetup out;
  ASSERT_EQ(prepare({"defaults", {}, false, Settings{}, std::nullopt}, files, out), std::nullopt);
  EXPECT_EQ(out.base_url, "http://localhost:8086");
  EXPECT_EQ(out.database_query, "mydb");
  EXPECT_EQ(out.retention_policy_query, "");
  EXPECT_EQ(out.database.user, "");
  EXPECT_EQ(out.database.token, "");
  EXPECT_EQ(out.database.ca_file, "");
  EXPECT_FALSE(out.database.gzip);
  EXPECT_EQ(out.database.proxy, "");
  EXPECT_EQ(out.broker.port, 1883);
  EXPECT_FALSE(out.broker.tls);
  EXPECT_EQ(out.broker.user, "");
}

TEST(RemoteSetup, OptionsAndCredentialsFillTheAccess) {
  Files files;
  RemoteSetup out;
  const SetupCase c{"all",
                    {{"ca", kPemCertificate}, {"cert", "pem"}, {"key", "pem"},
                     {"mqtt-password", "mp\r\n"},
                     {"influx-password", "ip\n"}, {"influx-token", "ignored with a user"}},
                    true,
                    with([](Settings& s) {
                      s.influx_url = "https://db.example.com/influx/";
                      s.database = "my db";
                      s.influx_rp = "a&b";
                      s.influx_user = "writer";
                      s.influx_cafile = "ca";
                      s.influx_gzip = true;
                      s.influx_proxy = "http://proxy.lan:3128";
                      s.mqtt_cert = "cert";
                      s.mqtt_key = "key";
                      s.mqtt_user = "bridge";
                    }),
                    std::nullopt};
  ASSERT_EQ(prepare(c, files, out), std::nullopt);
  EXPECT_EQ(out.base_url, "https://db.example.com/influx");
  EXPECT_EQ(out.database_query, "my%20db");
  EXPECT_EQ(out.retention_policy_query, "a%26b");
  EXPECT_EQ(out.database.user, "writer");
  EXPECT_EQ(out.database.password, "ip");
  EXPECT_EQ(out.database.token, "");
  EXPECT_EQ(out.database.ca_file, files.path("ca"));
  EXPECT_TRUE(out.database.gzip);
  EXPECT_EQ(out.database.proxy, "http://proxy.lan:3128");  // credentials inside https
  EXPECT_TRUE(out.broker.tls);  // a client certificate implies TLS
  EXPECT_EQ(out.broker.port, 8883);
  EXPECT_EQ(out.broker.user, "bridge");
  EXPECT_EQ(out.broker.password, "mp");
}

TEST(RemoteSetup, TheOptionsFileWinsOverTheCredential) {
  Files files;
  RemoteSetup out;
  const SetupCase c{"file first", {{"influx-token", "from-credential"}, {"tok", "from-file\n"}}, true,
                    with([](Settings& s) { s.influx_token_file = "tok"; }), std::nullopt};
  ASSERT_EQ(prepare(c, files, out), std::nullopt);
  EXPECT_EQ(out.database.token, "from-file");

  RemoteSetup from_credential;
  const SetupCase only{"credential", {{"influx-token", "from-credential"}}, true, Settings{},
                       std::nullopt};
  Files other;
  ASSERT_EQ(prepare(only, other, from_credential), std::nullopt);
  EXPECT_EQ(from_credential.database.token, "from-credential");
}

TEST(RemoteSetup, BrokerPortFollowsTlsUnlessGiven) {
  struct Case {
    bool tls;
    const char* port;
    int expected;
  };
  for (const Case& c : std::vector<Case>{{false, "", 1883}, {true, "", 8883}, {true, "1883", 1883},
                                         {false, "8884", 8884}}) {
    Settings settings;
    settings.mqtt_tls = c.tls;
    if (*c.port != '\0') settings.mqtt_port = c.port;  // "": not given
    RemoteSetup out;
    ASSERT_EQ(prepare_remote_setup(settings, nullptr, out), std::nullopt);
    EXPECT_EQ(out.broker.port, c.expected) << c.tls << " " << c.port;
    EXPECT_EQ(out.broker.tls, c.tls);
  }
}

TEST(RemoteSetup, WarningsForSecretsInClearTextOrReadableByOthers) {
  struct Case {
    const char* influx_url;  // "": the default, localhost
    const char* mqtt_host;
    bool token;  // a token instead of --influx-user and its password
    bool mqtt_tls;
    mode_t mode;  // of the secret file
    std::vector<std::string> warnings;
  };
  const std::string clear = " is sent in clear text to a host that is not loopback ";
  const std::string readable = ": the file is readable by others (chmod o-r)";
  const std::vector<Case> cases = {
      {"http://db.lan", "localhost", false, false, 0600,
       {"--influx-user: the password" + clear + "(use https://)"}},
      {"HTTP://[fe80::1]", "::1", true, false, 0600,
       {"--influx-token-file: the token" + clear + "(use https://)"}},
      {"https://db.lan", "127.0.0.2", false, false, 0600, {}},
      {"http://[::1]:8086", "LOCALHOST", true, false, 0600, {}},
      {"", "broker.lan", false, false, 0600,
       {"--mqtt-user: the password" + clear + "(use --mqtt-tls or --mqtt-cafile)"}},
      {"", "broker.lan", false, true, 0600, {}},
      {"", "localhost", false, false, 0644,
       {"--influx-password-file" + readable, "--mqtt-password-file" + readable}},
      {"", "localhost", false, false, 0640, {}},  // the group may read it
  };
  for (const Case& c : cases) {
    Files files;
    Settings s;
    s.influx_url = c.influx_url;
    (c.token ? s.influx_token_file : s.influx_password_file) = files.write("secret", "x", c.mode);
    if (!c.token) s.influx_user = "writer";
    s.mqtt_host = c.mqtt_host;
    s.mqtt_tls = c.mqtt_tls;
    s.mqtt_user = "bridge";
    s.mqtt_password_file = files.path("secret");
    RemoteSetup out;
    ASSERT_EQ(prepare_remote_setup(s, nullptr, out), std::nullopt) << c.influx_url;
    EXPECT_EQ(out.warnings, c.warnings) << c.influx_url << " " << c.mqtt_host;
  }
}

}  // namespace
