/*
 * Loads, encodes and saves the launcher's JSON configuration file, and protects the stored
 * password for the current user. kFields binds each file key to a Config field. decodeInto uses it
 * when reading, through fieldFor, and EncodeConfig uses it when writing, which keeps both
 * directions in the same key order. LoadConfig reads the file, then unprotects the
 * password_protected member, then applies environment overrides. SaveConfig encodes the config and
 * replaces the file through a temporary file. Password protection uses DPAPI on Windows. Elsewhere
 * it uses AES-256-GCM with a random per-user key file, and in both cases the result is stored as
 * base64.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

#include "json_util.hpp"
#include "log.hpp"

namespace launcher {
namespace {

using ojson = nlohmann::ordered_json;

enum class Kind { Text, Integer };

// The file's members in the order they are written, each bound to its field.
struct FieldDef {
    const char* key;
    Kind kind;
    // Exactly one of the two member pointers is set, the one that matches kind. The other is
    // nullptr and is never used.
    std::string Config::*text;
    std::int64_t Config::*integer;
};

// The order here is the order of members in a written file. EncodeConfig writes password_protected
// directly after password, so that key has no entry of its own and is handled through the
// kFieldCount index.
const FieldDef kFields[] = {
    {"ds_path", Kind::Text, &Config::DSPath, nullptr},
    {"game_path", Kind::Text, &Config::GamePath, nullptr},
    {"username", Kind::Text, &Config::Username, nullptr},
    {"password", Kind::Text, &Config::Password, nullptr},
    {"room_id", Kind::Text, &Config::RoomID, nullptr},
    {"LobbyURL", Kind::Text, &Config::LobbyURL, nullptr},
    {"LobbyRESTURL", Kind::Text, &Config::LobbyRESTURL, nullptr},
    {"APIPort", Kind::Integer, nullptr, &Config::APIPort},
    {"DSTCP", Kind::Integer, nullptr, &Config::DSTCP},
    {"DSUDP", Kind::Integer, nullptr, &Config::DSUDP},
    {"GameTCP", Kind::Integer, nullptr, &Config::GameTCP},
    {"GameUDP", Kind::Integer, nullptr, &Config::GameUDP},
    {"LogLevel", Kind::Text, &Config::LogLevel, nullptr},
    {"DSFsltx", Kind::Text, &Config::DSFsltx, nullptr},
};
constexpr const char* kProtectedKey = "password_protected";

// An ASCII case-insensitive equality check; strings of different length never match.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The field for a file key: exact name first, then the same name in any letter case.
// Index kFieldCount stands for password_protected; -1 for an unknown key.
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
// An exact match anywhere in the table wins over a case-folded one. For example, "apiport" finds
// APIPort only in the second pass, and "Username" maps to username.
int fieldFor(std::string_view key) {
    for (int i = 0; i < kFieldCount; ++i)
        if (key == kFields[i].key) return i;
    if (key == kProtectedKey) return kFieldCount;
    for (int i = 0; i < kFieldCount; ++i)
        if (equalFold(key, kFields[i].key)) return i;
    if (equalFold(key, kProtectedKey)) return kFieldCount;
    return -1;
}

// Only used to build error messages; any other JSON type is named "value".
const char* typeName(const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::string: return "string";
        case ojson::value_t::boolean: return "bool";
        case ojson::value_t::number_integer:
        case ojson::value_t::number_unsigned:
        case ojson::value_t::number_float: return "number";
        case ojson::value_t::object: return "object";
        case ojson::value_t::array: return "array";
        default: return "value";
    }
}

// Decodes the file's members into `cfg` and `protectedPw`, later members overwriting earlier
// ones. A mistyped member is skipped; the first such mistake is returned as the error.
std::optional<std::string> decodeInto(const ojson& doc, Config& cfg, std::string& protectedPw) {
    // A file holding just null is accepted and sets no field. A top-level array, string or number
    // is an error, and then no field is set.
    if (doc.is_null()) return std::nullopt;
    if (!doc.is_object()) return fmt::format("cannot decode {} into the configuration object", typeName(doc));
    std::optional<std::string> firstError;
    auto mistyped = [&](const std::string& key, const ojson& v, const char* want) {
        if (!firstError) firstError = fmt::format("cannot decode {} into field {:?} of type {}", typeName(v), key, want);
    };
    // Each member is decoded on its own, so one wrong type does not stop the other fields from
    // loading. For example, "APIPort": "8090" is skipped with an error, while "ds_path" in the
    // same file is still applied.
    for (const auto& [key, v] : doc.items()) {
        int f = fieldFor(key);
        // Unknown keys and null values are ignored, so the field keeps what an earlier member or
        // the default set.
        if (f < 0 || v.is_null()) continue;
        if (f == kFieldCount || kFields[f].kind == Kind::Text) {
            if (!v.is_string()) {
                mistyped(key, v, "text");
                continue;
            }
            if (f == kFieldCount)
                protectedPw = v.get<std::string>();
            else
                cfg.*kFields[f].text = v.get<std::string>();
            continue;
        }
        // Only JSON integers that fit in int64 are accepted. 8090.0 is a float and so is rejected.
        // An unsigned value above INT64_MAX, such as 18446744073709551615, is rejected instead of
        // wrapping to a negative number.
        bool fits = v.is_number_integer() &&
                    (!v.is_number_unsigned() ||
                     v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
        if (!fits) {
            mistyped(key, v, "integer");
            continue;
        }
        cfg.*kFields[f].integer = v.get<std::int64_t>();
    }
    return firstError;
}

// ok is false when the file cannot be opened or reading fails. An empty file reads as ok with
// empty content, which the JSON parse then rejects.
std::string readFile(const std::filesystem::path& file, bool& ok) {
    std::ifstream in(file, std::ios::binary);
    ok = false;
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return {};
    ok = true;
    return ss.str();
}

Error errnoError(std::string_view what, int err) {
    return Fail(what, boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string getEnv(const char* key, const std::string& fallback) {
    const char* v = std::getenv(key);
    if (!v || !*v) return fallback;
    return v;
}

// Examples: "+42" gives 42 and "-7" gives -7. "12a", "-" and " 5" give the fallback. A value
// beyond the int64 range also gives the fallback, because from_chars reports it as out of range.
std::int64_t getEnvInt(const char* key, std::int64_t fallback) {
    const char* v = std::getenv(key);
    if (!v || !*v) return fallback;
    std::string_view s(v);
    // An optional sign, then digits only; from_chars itself refuses a leading '+'.
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return fallback;
    for (char c : s)
        if (c < '0' || c > '9') return fallback;
    std::string digits = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
    return out;
}

// A file that is missing or unreadable is not an error; the defaults and the environment alone
// decide the result.
Config LoadConfig(const std::filesystem::path& file) {
    Config cfg;
    bool readOK = false;
    std::string content = readFile(file, readOK);
    if (readOK) {
        std::string protectedPw;
        std::optional<std::string> err;
        try {
            // ordered_json keeps the file's member order, so the first error reported is the first
            // mistyped member in the file.
            ojson doc = ojson::parse(content);
            err = decodeInto(doc, cfg, protectedPw);
        } catch (const ojson::exception& e) {
            cfg = Config{};  // text that is not JSON sets no field at all
            protectedPw.clear();
            std::string what = e.what();
            std::size_t close = what.find("] ");
            err = close != std::string::npos && what.front() == '[' ? what.substr(close + 2) : what;
        }
        if (err)
            Log("[config] {} parse error: {}", file.string(), *err);
        else
            Log("[config] loaded persistent config from {}", file.string());
        // A protected password that decodes replaces any clear-text "password" member. If it
        // cannot be decoded, a clear-text password from the file is kept, and the log line appears
        // only when there is none.
        if (!protectedPw.empty()) {
            auto plain = UnprotectSecret(protectedPw);
            if (plain) {
                cfg.Password = *plain;
            } else if (cfg.Password.empty()) {
                Log("[config] the stored password cannot be unprotected for this user; log in again");
            }
        }
    }
    // The two program paths take the environment first, then the file, then a built-in default.
    if (const char* v = std::getenv("DS_PATH"); v && *v) cfg.DSPath = v;
    if (cfg.DSPath.empty()) cfg.DSPath = "tests/simulators/ds_sim.py";
    if (const char* v = std::getenv("GAME_PATH"); v && *v) cfg.GamePath = v;
    if (cfg.GamePath.empty()) cfg.GamePath = "tests/simulators/game_sim.py";
    // The lobby URLs, ports, log level and DSFsltx always come from the environment or its
    // fallback. Any value for them in the file is overwritten here.
    cfg.LobbyURL = getEnv("LOBBY_URL", kDefaultLobbyURL);
    cfg.LobbyRESTURL = getEnv("LOBBY_REST_URL", kDefaultLobbyRESTURL);
    cfg.APIPort = getEnvInt("API_PORT", 8090);
    cfg.DSTCP = getEnvInt("DS_TCP_PORT", 19860);
    cfg.DSUDP = getEnvInt("DS_UDP_PORT", 19861);
    cfg.GameTCP = getEnvInt("GAME_TCP_PORT", 19862);
    cfg.GameUDP = getEnvInt("GAME_UDP_PORT", 19863);
    cfg.LogLevel = getEnv("LOG_LEVEL", "info");
    cfg.DSFsltx = getEnv("DS_FSLTX", "fsgame.ltx");
    return cfg;
}

// Every member is written, including empty and default ones, so a saved file always lists all keys
// in kFields order.
Result<std::string> EncodeConfig(const Config& cfg) {
    ojson doc = ojson::object();
    for (const FieldDef& f : kFields) {
        if (f.kind == Kind::Integer) {
            doc[f.key] = cfg.*f.integer;
        } else if (f.text == &Config::Password) {
            // The password is never written in the clear; its protected form follows it.
            doc[f.key] = "";
            std::string sealed;
            if (!cfg.Password.empty()) {
                // A protection failure fails the whole encode, so SaveConfig then writes nothing
                // at all.
                auto p = ProtectSecret(cfg.Password);
                if (!p) return Wrap("protect password", p.error());
                sealed = *p;
            }
            doc[kProtectedKey] = sealed;
        } else {
            doc[f.key] = cfg.*f.text;
        }
    }
    return DumpJSONIndented(doc, 2);
}

// On every error path the temporary file is removed, and the existing file is left untouched.
Result<> SaveConfig(const Config& cfg, const std::filesystem::path& file) {
    auto bytes = EncodeConfig(cfg);
    if (!bytes) return bytes.error();
    const std::string name = file.string();

    // A file the user made read-only stays as it is, as an in-place rewrite would.
    struct stat st {};
    // Permissions are checked with access before writing, because a rename would otherwise replace
    // a read-only file without complaint.
    bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists && ::access(name.c_str(), W_OK) != 0) return errnoError("open " + name, errno);
    // Keeps the existing file's permission bits; a new file, or a path that is not a regular file,
    // gets 0644.
    mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;

    // Replace atomically: a crash mid-write never leaves a half-written file behind.
    std::string tmp = name + ".tmp";
    // The temporary file is created 0600 and only gets the final mode after all bytes are written.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("open " + tmp, errno);
    const std::string& data = *bytes;
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            // An interrupted write is retried. A short write continues from off, so the whole
            // buffer always reaches the file.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errnoError("write " + tmp, err);
        }
        off += static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the new name never points at content that is not yet on
    // disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError("write " + tmp, err);
    }
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (::rename(tmp.c_str(), name.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errnoError("rename " + tmp, err);
    }
    Log("[config] saved to {}", name);
    return {};
}

// ---- password protection ----

namespace {

// Standard base64 with '=' padding. For example, 5 input bytes give one full group of 4 characters
// and a last group of 3 characters plus one '=', 8 characters in all.
std::string base64Encode(const unsigned char* data, std::size_t len) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (std::size_t i = 0; i < len; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < len) v |= data[i + 1] << 8;
        if (i + 2 < len) v |= data[i + 2];
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < len ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < len ? tbl[v & 63] : '=';
    }
    return out;
}

// Strict decoding: the length must be a multiple of 4, and any character outside the alphabet
// rejects the whole input.
std::optional<std::vector<unsigned char>> base64Decode(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int pad = 0;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            // '=' is accepted only in the last group, and only in its third or fourth position.
            // Once '=' is seen, a later non-'=' character fails the check on the next line.
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            int x = val(c);
            if (x < 0 || pad) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(x);
        }
        // One '=' yields 2 bytes and two yield 1 byte, since the padded positions only shifted v.
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1) out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

#ifndef _WIN32
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// Uses XDG_CONFIG_HOME when set. Otherwise it uses HOME/.config, or ./.config when HOME is unset
// too.
std::filesystem::path keyDir() {
    std::string xdg = getEnv("XDG_CONFIG_HOME", "");
    if (!xdg.empty()) return std::filesystem::path(xdg) / "tarnwick-mp-launcher";
    return std::filesystem::path(getEnv("HOME", ".")) / ".config" / "tarnwick-mp-launcher";
}

// The per-user key: 32 random bytes in a file only the user can read, made on first use.
Result<std::vector<unsigned char>> loadKey() {
    std::filesystem::path dir = keyDir();
    std::error_code fsErr;
    std::filesystem::create_directories(dir.parent_path(), fsErr);
    // The key folder itself is made 0700; an existing folder keeps whatever mode it has.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("key folder", errno);
    std::string path = (dir / "password.key").string();
    std::vector<unsigned char> key(kKeyLen);
    // O_EXCL makes creation and the "first use" decision one step. When two processes race, one
    // creates the key and the other gets EEXIST and reads it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool ok = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1 &&
                  ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            ::unlink(path.c_str());
            return MakeError("key file: cannot create");
        }
        return key;
    }
    // Any other open error is passed up, and no new key is made.
    if (errno != EEXIST) return errnoError("key file", errno);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("key file", errno);
    // The second read must hit end of file. A file shorter or longer than 32 bytes is refused, so
    // a different key is never used silently.
    ssize_t n = ::read(fd, key.data(), key.size());
    unsigned char extra;
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeyLen) || more != 0) return MakeError("key file: wrong size");
    return key;
}
#endif

}  // namespace

#ifdef _WIN32
// DPAPI binds the blob to the current Windows user, and UI_FORBIDDEN makes the call fail instead
// of prompting. An empty password stays empty.
Result<std::string> ProtectSecret(const std::string& plain) {
    if (plain.empty()) return std::string();
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return MakeError("CryptProtectData failed");
    std::string b64 = base64Encode(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return b64;
}

Result<std::string> UnprotectSecret(const std::string& protectedText) {
    if (protectedText.empty()) return std::string();
    auto raw = base64Decode(protectedText);
    if (!raw) return MakeError("not base64");
    DATA_BLOB in{static_cast<DWORD>(raw->size()), raw->data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return MakeError("CryptUnprotectData failed");
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    // The decrypted copy is zeroed before the buffer is released.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
}
#else
// An empty password maps to an empty text without touching the key file.
Result<std::string> ProtectSecret(const std::string& plain) {
    if (plain.empty()) return std::string();
    auto key = loadKey();
    if (!key) return key.error();
    // Layout: a 12-byte random nonce, then the ciphertext, which GCM makes as long as the
    // password, then the 16-byte tag. For example, a 5-byte password gives 33 bytes, which become
    // 44 base64 characters.
    std::vector<unsigned char> buf(kNonceLen + plain.size() + kTagLen);
    if (RAND_bytes(buf.data(), kNonceLen) != 1) return MakeError("random nonce");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), buf.data()) == 1 &&
              EVP_EncryptUpdate(ctx, buf.data() + kNonceLen, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, buf.data() + kNonceLen + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, buf.data() + kNonceLen + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return MakeError("encrypt failed");
    return base64Encode(buf.data(), buf.size());
}

// An empty text decodes to an empty password, so a missing password_protected value never needs
// the key.
Result<std::string> UnprotectSecret(const std::string& protectedText) {
    if (protectedText.empty()) return std::string();
    auto raw = base64Decode(protectedText);
    // Fewer than 28 decoded bytes cannot hold a nonce and a tag.
    if (!raw || raw->size() < kNonceLen + kTagLen) return MakeError("not a protected value");
    auto key = loadKey();
    if (!key) return key.error();
    std::size_t ctLen = raw->size() - kNonceLen - kTagLen;
    std::string plain(ctLen, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The tag is checked in DecryptFinal. A different key file or any changed byte fails there, so
    // no wrong password is returned.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), raw->data()) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                raw->data() + kNonceLen, static_cast<int>(ctLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, raw->data() + kNonceLen + ctLen) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return MakeError("cannot unprotect");
    return plain;
}
#endif

}  // namespace launcher
