// Electronic signatures: the signature files, the check of a file against
// a signature (openssl for real, the archiver as a stand-in script) and the
// verification of an archive kept in a client-defined storage.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>

#include "recording_module.h"
#include "test_support.h"

using ::testing::HasSubstr;
namespace fs = boost::filesystem;

namespace {

// Every key, signature and archiver file of these tests lives below this fixed directory, which
// the tests create when needed, so they need write access there.
std::string const kDir = "/opt/kelvara/esign";
std::string const kPrivate = kDir + "/private.pem";
std::string const kPublic = kDir + "/public.pem";

// The command goes to the shell through std::system and a non-zero status fails the test; as an
// ASSERT inside a void helper it only returns from this helper, so the calling test keeps running.
void shell(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Each byte becomes two lowercase hex digits, high nibble first, so the bytes 0a ff give "0aff";
// reading through unsigned char keeps bytes above 0x7f from giving negative indexes.
std::string hex_of(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += std::string{digits[c >> 4], digits[c & 15]};
    return hex;
}

// A key pair; sign() signs `file` with it into `file`.sig.
void make_keys() {
    fs::create_directories(kDir);
    // An EC key on the P-256 curve, with openssl's notes on stderr discarded; the public half used
    // by the checks is derived from the private file.
    shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + kPrivate + " 2>/dev/null");
    shell("openssl pkey -in " + kPrivate + " -pubout -out " + kPublic);
}
// Returns a copy of s passed through shield_string_for_command; sign() puts every file name into
// its openssl command this way.
std::string word(std::string s) {
    KvModuleUniversal::shield_string_for_command(s);
    return s;
}
void sign(std::string const& file) {
    // openssl writes the raw signature bytes to file.sig; a verification's JSON carries those
    // bytes as hex, made by hex_of.
    shell("openssl dgst -sha256 -sign " + kPrivate + " -out " + word(file + ".sig") + " " + word(file));
}

TEST(WriteEsign, HexPairsBecomeBytesOfANewRootOnlyFile) {
    kv_test::log_everything_to_file();
    fs::create_directories(kDir);
    std::string const path = kDir + "/x.sign";
    // Each pair is written to the same path in turn. Hex digits may be in either case; in
    // "0g11zz7" the pairs 0g and zz hold a non-hex digit and are dropped, as is the lone trailing
    // 7, leaving the single byte 0x11; an empty string gives an empty file, and "00" a real zero
    // byte.
    for (auto const& [hex, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"0aFF10", "\x0a\xff\x10"}, {"0g11zz7", "\x11"}, {"", ""}, {"00", std::string(1, '\0')}}) {
        ASSERT_TRUE(kv_test::RecordingModule::write_esign(hex, path)) << hex;
        EXPECT_EQ(kv_test::read_file(path), bytes) << hex;
    }
    // Checked after the repeated writes: only the owner may read and write the file.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

    // A link at the name is replaced, its target left alone.
    kv_test::write_file(kDir + "/target", "keep");
    fs::remove(path);
    fs::create_symlink(kDir + "/target", path);
    ASSERT_TRUE(kv_test::RecordingModule::write_esign("41", path));
    EXPECT_FALSE(fs::is_symlink(path));
    // "41" becomes the single byte 0x41, the letter A, written to a new file at the name rather
    // than through the link.
    EXPECT_EQ(kv_test::read_file(path), "A");
    EXPECT_EQ(kv_test::read_file(kDir + "/target"), "keep");

    // A missing parent directory is not created: the write fails and logs the path it could not
    // create.
    EXPECT_FALSE(kv_test::RecordingModule::write_esign("41", kDir + "/missing/x.sign"));
    EXPECT_THAT(kv_test::logged(), HasSubstr(": can't create: " + kDir + "/missing/x.sign"));
}

TEST(CheckByEsign, OpensslChecksTheSignatureOfAnyName) {
    kv_test::log_everything_to_file();
    make_keys();
    // A name that would run a command in a shell word.
    fs::remove("pwned-by-name");
    // The name holds a space, a single quote and a command substitution, and goes through both
    // sign() and the check; the file check below shows that neither ran the substitution.
    std::string const file = kDir + "/snap shot's $(touch pwned-by-name)";
    kv_test::write_file(file, "snapshot contents");
    sign(file);
    EXPECT_TRUE(kv_test::RecordingModule::check_filename_by_esing(kPublic, "sha256", file + ".sig", file, true));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Verification of: '" + file + "': [ ok ]"));
    EXPECT_FALSE(fs::exists("pwned-by-name"));

    // One changed byte after signing must make the same signature fail.
    kv_test::write_file(file, "snapshot contentz");
    EXPECT_FALSE(kv_test::RecordingModule::check_filename_by_esing(kPublic, "sha256", file + ".sig", file, true));
    EXPECT_THAT(kv_test::logged(), HasSubstr("Error: : Verification of: '" + file + "': [ failed ]"));

    // The digest name is an option of openssl, never more.
    for (std::string const hash : {"", "sha256 -out /x", "-verify", "sha256;id"})
        EXPECT_FALSE(kv_test::RecordingModule::check_filename_by_esing(kPublic, hash, file + ".sig", file, true)) << hash;
    // Each of these values is refused without a check; only the message for the last one, holding
    // a shell separator, is looked for in the log.
    EXPECT_THAT(kv_test::logged(), HasSubstr(": unsupported signature hash: \"sha256;id\""));
}

// Only a digest of the fixed list reaches openssl: a word such as "out" made
// the check a plain digest that wrote a file named "-verify" here.
TEST(CheckByEsign, OnlyListedDigestsAreAccepted) {
    kv_test::log_everything_to_file();
    make_keys();
    std::string const file = kDir + "/listed";
    kv_test::write_file(file, "snapshot contents");
    // Signed with SHA3-256 so that a listed digest other than sha256 is tried, spelled in upper
    // case in the check.
    shell("openssl dgst -sha3-256 -sign " + kPrivate + " -out " + word(file + ".sig") + " " + word(file));
    EXPECT_TRUE(kv_test::RecordingModule::check_filename_by_esing(kPublic, "SHA3-256", file + ".sig", file, true));

    // The refused digests are tried from an empty working directory: any file openssl wrote with a
    // relative name would show up there and fail the emptiness check; the old directory is
    // restored at the end.
    fs::path const here = fs::current_path();
    fs::create_directories(kDir + "/cwd");
    fs::current_path(kDir + "/cwd");
    // sha1 and md5 are digests openssl knows yet are not accepted; out, sign and engine are option
    // names of openssl dgst; sha256x only starts like an accepted name.
    for (std::string const hash : {"out", "sha1", "md5", "sign", "engine", "sha256x"}) {
        EXPECT_FALSE(kv_test::RecordingModule::check_filename_by_esing(kPublic, hash, file + ".sig", file, true))
            << hash;
        EXPECT_THAT(kv_test::logged(), HasSubstr(": unsupported signature hash: \"" + hash + "\"")) << hash;
    }
    EXPECT_TRUE(fs::is_empty(kDir + "/cwd"));
    fs::current_path(here);
}

// The archive of a verification is checked by the archiver: a stand-in that
// records its arguments and answers with the exit code in a file.
void install_archiver(int exit_code) {
    // The script prints each argument on its own line to kvfd.args, copies the file named by its
    // fourth argument to kvfd.sig and exits with exit_code, so a test sees both the call and the
    // signature bytes it was given.
    fs::create_directories("/opt/kelvara/bin");
    kv_test::write_file("/opt/kelvara/bin/kvfd",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + kDir + "/kvfd.args\n"
                        "cp \"$4\" " + kDir + "/kvfd.sig\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions("/opt/kelvara/bin/kvfd", fs::perms(0755));
}

// One run: the archiver's exit code, whether snapshot_sign carries the snapshot's real signature,
// and the word expected after "VERIFICATION RESULT:".
struct VerifyCase {
    std::string name;
    int archiver_exit;
    bool good_snapshot_signature;
    std::string result;
};

TEST(VerifyInStorage, PrintsTheResultAndRemovesTheSignatureFiles) {
    kv_test::log_everything_to_file();
    make_keys();
    std::string const snapshot = kDir + "/arch.snap";
    kv_test::write_file(snapshot, "snapshot");
    sign(snapshot);
    std::string const good_sign = hex_of(kv_test::read_file(snapshot + ".sig"));
    // An even-length hex string that differs from the snapshot's signature, so only the snapshot
    // check fails.
    std::string const bad_sign = "3006020101020101";
    // Only an archiver exit of 0 together with a matching snapshot signature gives Trusted; either
    // failure alone gives Wrong status.
    for (auto const& c : std::vector<VerifyCase>{{"both good", 0, true, "Trusted"},
                                                 {"archive damaged", 1, true, "Wrong status"},
                                                 {"wrong snapshot signature", 0, false, "Wrong status"}}) {
        install_archiver(c.archiver_exit);
        kv_test::RecordingModule m;
        m.real_verify = true;
        m.options_.task_id = "77";
        m.options_.key_file = kPublic;
        m.options_.sign_hash = "sha256";
        m.options_.meta_file = snapshot;
        // The text after "@" in archive_name is the path handed to the archiver with -n, and
        // archive_sign ends up as the bytes 0a ff in the file given with -g; the extra key "other"
        // does not stop the verification.
        m.options_.esign_json = R"({"archive_name":"local-directory:4@/st/arch.kvfd","archive_sign":"0aff",)"
                                R"("snapshot_sign":")" +
                                (c.good_snapshot_signature ? good_sign : bad_sign) + R"(","other":1})";
        testing::internal::CaptureStdout();
        // The method returns true in all three cases; the verdict reaches the caller only through
        // the printed line.
        EXPECT_TRUE(m.verify_in_client_defined_storage()) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "VERIFICATION RESULT:" + c.result + "\n") << c.name;
        // The fourth argument is the archive-sign file named after task 77, which is why the
        // script's copy of "$4" holds the decoded archive_sign.
        EXPECT_EQ(kv_test::read_file(kDir + "/kvfd.args"),
                  "-n\n/st/arch.kvfd\n-g\n/opt/kelvara/var/tasks/task_77.archive.sign\n--verify\n--public-key\n" +
                      kPublic + "\n")
            << c.name;
        EXPECT_EQ(kv_test::read_file(kDir + "/kvfd.sig"), "\x0a\xff") << c.name;
        // Both signature files are gone after every run, whatever the result.
        EXPECT_FALSE(fs::exists("/opt/kelvara/var/tasks/task_77.archive.sign")) << c.name;
        EXPECT_FALSE(fs::exists("/opt/kelvara/var/tasks/task_77.snapshot.sign")) << c.name;
    }
    EXPECT_THAT(kv_test::logged(), HasSubstr("Remove obsoleted e-sign /opt/kelvara/var/tasks/task_77.snapshot.sign"));
}

TEST(VerifyInStorage, RefusesWhatItCannotVerify) {
    kv_test::log_everything_to_file();
    // Each log line checked below starts with the method's full signature, followed by its
    // message.
    std::string const sig = "virtual bool KvModuleUniversal::verify_in_client_defined_storage()";
    for (auto const& [json, message] : std::vector<std::pair<std::string, std::string>>{
             {"", ": can't parse json:"},  // (the log trims the line)
             {"{}", ": can't parse json: {}"},
             {"[1]", ": can't parse json: [1]"},
             {R"({"archive_name":"default:4@/st/a"})", ": unsupported client defined storage here: default:4@/st/a"},
             {R"({"archive_sign":"00"})", ": unsupported client defined storage here:"}}) {
        kv_test::RecordingModule m;
        m.real_verify = true;
        m.options_.esign_json = json;
        testing::internal::CaptureStdout();
        // Each refused input makes the method return false and print nothing: a document that is
        // not a usable object is reported as unparsable, and a "default" storage or a missing
        // archive_name as unsupported.
        EXPECT_FALSE(m.verify_in_client_defined_storage()) << json;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << json;
        EXPECT_THAT(kv_test::logged(), HasSubstr(sig + message)) << json;
    }
}

}  // namespace
