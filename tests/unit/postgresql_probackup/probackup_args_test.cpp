// The option list of a pg_probackup call and its command-line text.

#include <gtest/gtest.h>

#include <string>

#include "postgresql/engine_probackup/pro_backup_args.h"
#include "postgresql/engine_probackup/pro_backup_exception.h"

namespace {

// Checks how ProBackupArgs turns argument kinds and values into pg_probackup command-line text,
// and how the driver's action words are spelled. Options are stored by kind, so adding a kind
// again replaces its value. toStr writes each option as its prefix, its double-quoted and escaped
// value, and a space. getArg on a kind that was never added throws ProBackupException, and the
// message names that kind's prefix.
TEST(ProBackupArgsTest, EveryKindHasItsPrefix) {
    struct Case {
        ProBackupArgType type;
        char const* prefix;
    } const cases[] = {
        {ARG_BACKUP_DIR, "-B "},
        {ARG_PGDATA, "-D "},
        {ARG_INSTANCE, "--instance="},
        {ARG_BACKUP_MODE, "--backup-mode="},
        {ARG_DBNAME, "-d "},
        {ARG_DBUSER, "-U "},
        {ARG_PROGRESS, "--progress"},
        {ARG_PASSWORD_PROMPT, "-W "},
        {ARG_S3, "--s3="},
        {ARG_INCREMENTAL_MODE, "-I "},
        {ARG_BACKUP_ID, "-i "},
        {ARG_RECOVERY_TARGET, "--recovery-target="},
        {ARG_RECOVERY_TARGET_ACTION, "--recovery-target-action="},
        {ARG_NO_PASSWORD, "--no-password"},
        {ARG_NO_VALIDATE, "--no-validate"},
        {ARG_STREAM, "--stream"},
        {ARG_THREADS, "-j "},
        {ARG_FORMAT, "--format="},
    };
    ProBackupArgs const args;
    // Streaming c.type into the assertion puts the failing kind in the gtest message when a prefix
    // differs.
    for (Case const& c : cases) EXPECT_EQ(args.getPrefix(c.type), c.prefix) << c.type;
    // The test expects a type value of 18, which matches none of the listed cases, to map to an
    // empty prefix rather than to throw.
    EXPECT_EQ(args.getPrefix(static_cast<ProBackupArgType>(18)), "");
}

// Two actions have words that differ from their enum names: remove maps to delete, and version
// maps to an option rather than a subcommand. at() throws for a key that isn't in the map, so an
// unmapped action would fail here with an exception.
TEST(ProBackupArgsTest, CommandWordsOfTheActions) {
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::backup), "backup");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::restore), "restore");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::add_instance), "add-instance");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::validate), "validate");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::show), "show");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::remove), "delete");
    EXPECT_EQ(PROBACKUP_ACTIONS.at(ProbackupAction::version), "--version");
}

// Inside double quotes the shell still acts on double quote, backslash, backtick and dollar, so
// only those get a backslash. The single quote and semicolon stay literal, and that one case
// remains a single shell word. An empty value drops the quotes entirely, which leaves the prefix
// followed by a space.
TEST(ProBackupArgsTest, OneOptionIsWrittenAsPrefixQuotedValueAndSpace) {
    struct Case {
        ProBackupArgType type;
        std::string value;
        std::string text;
    } const cases[] = {
        {ARG_INSTANCE, "main", "--instance=\"main\" "},
        {ARG_BACKUP_DIR, "/opt/kelvara/mnt/pg_probackup", "-B \"/opt/kelvara/mnt/pg_probackup\" "},
        // An empty value leaves the bare prefix.
        {ARG_RECOVERY_TARGET, "", "--recovery-target= "},
        {ARG_PROGRESS, "", "--progress "},
        // What the shell would still read inside double quotes is escaped.
        {ARG_INSTANCE, "a\"b\\c", "--instance=\"a\\\"b\\\\c\" "},
        {ARG_INSTANCE, "x`id`y", "--instance=\"x\\`id\\`y\" "},
        {ARG_INSTANCE, "p$HOME", "--instance=\"p\\$HOME\" "},
        {ARG_INSTANCE, "it's; rm -rf /", "--instance=\"it's; rm -rf /\" "},
    };
    for (Case const& c : cases) {
        // Each case gets a fresh object so that options from earlier cases don't appear in the
        // text.
        ProBackupArgs args;
        args.addArgument(c.type, c.value);
        EXPECT_EQ(args.toStr(), c.text) << c.value;
    }
}

TEST(ProBackupArgsTest, SeveralOptionsEachOnceInAnyOrder) {
    ProBackupArgs args;
    args.addArgument(ARG_INSTANCE, "old");
    // The overload that takes a prebuilt ProBackupArg stores the option the same way as the
    // kind-and-value overload.
    args.addArgument(ProBackupArg(ARG_BACKUP_DIR, "/cat"));
    args.addArgument(ARG_INSTANCE, "main");
    std::string const text = args.toStr();
    // Either order is accepted, so the order of options in the text is not part of the contract.
    // Only one instance option may appear.
    EXPECT_TRUE(text == "--instance=\"main\" -B \"/cat\" " || text == "-B \"/cat\" --instance=\"main\" ") << text;
    EXPECT_EQ(args.getArg(ARG_INSTANCE).getValue(), "main");
    EXPECT_EQ(args.getArg(ARG_INSTANCE).getType(), ARG_INSTANCE);
    EXPECT_TRUE(args.hasArg(ARG_BACKUP_DIR));
    EXPECT_FALSE(args.hasArg(ARG_BACKUP_ID));
    // A copy must render exactly the same text as the original, in the same order.
    ProBackupArgs const copy = args;
    EXPECT_EQ(copy.toStr(), text);
}

TEST(ProBackupArgsTest, MissingArgumentThrowsNamingItsPrefix) {
    ProBackupArgs const args;
    try {
        args.getArg(ARG_BACKUP_ID);
        FAIL() << "no exception";
    } catch (ProBackupException const& e) {
        // The message is the common exception prefix, then fixed text, then the missing kind's
        // prefix, here "-i " with its trailing space, then a newline.
        EXPECT_STREQ(e.what(), "Error when working with pg_probackup: The argument is not defined for type: -i \n");
    }
}

}  // namespace
