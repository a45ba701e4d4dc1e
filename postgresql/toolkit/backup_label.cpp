/*
 * Reads and writes the files of a non-exclusive base backup. get_content_from_stop_backup_result
 * splits the stop-backup result, a record in PostgreSQL's text form, into stop LSN, backup label
 * and tablespace map text. create_file_with_content then writes such text to disk. The get_*
 * helpers read WAL positions back out of a written label file.
 */
#include "postgresql/toolkit/backup_label.h"

#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

namespace {

// Splits the inside of a record's text form into its fields, undoing the
// quoting of PostgreSQL's record output.  False on an unterminated quote.
bool split_record_fields(std::string const& inside, std::vector<std::string>& fields) {
    // The list starts with one empty field, so an empty inside gives one empty field and each
    // comma adds one: `0/2000100,"x",` gives "0/2000100", "x" and "".
    fields.assign(1, std::string());
    bool quoted = false;
    for (std::size_t i = 0; i < inside.size(); ++i) {
        char const c = inside[i];
        if (quoted) {
            // Inside quotes a backslash copies the next character literally; a backslash as the
            // very last character has no partner and is kept as it is.
            if (c == '\\' && i + 1 < inside.size()) {
                fields.back() += inside[++i];
            } else if (c == '"' && i + 1 < inside.size() && inside[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < inside.size()) {
            fields.back() += inside[++i];
        } else {
            fields.back() += c;
        }
    }
    // A quote left open at the end makes the whole text unreadable, and the caller rejects it.
    return !quoted;
}

}  // namespace

bool get_content_from_stop_backup_result(std::string const& stop_backup_result, std::string& stop_lsn,
                                         std::string& backup_label_content,
                                         std::string& tablespace_map_content) {
    KvLogWrapper(KvLogLvl::Debug) << "get_content_from_stop_backup_result : stop_backup_result: \""
                                  << stop_backup_result << "\"" << std::endl;
    std::vector<std::string> fields;
    // Only text wrapped in parentheses counts, and the parentheses are stripped before splitting;
    // "()" splits into one empty field.
    bool const is_record = stop_backup_result.size() >= 2 && stop_backup_result.front() == '(' &&
                           stop_backup_result.back() == ')' &&
                           split_record_fields(
                               stop_backup_result.substr(1, stop_backup_result.size() - 2), fields);
    if (!is_record) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__
                                      << ": the stop backup result is not a record: \""
                                      << stop_backup_result << "\"" << std::endl;
        return false;
    }
    // Fewer than three fields are padded with empty strings, so "(0/3000000,label)" gives an empty
    // tablespace map; any fields after the third are ignored.
    fields.resize(std::max<std::size_t>(fields.size(), 3));
    stop_lsn = fields[0];
    backup_label_content = fields[1];
    tablespace_map_content = fields[2];
    KvLogWrapper(KvLogLvl::Debug) << "get_content_from_stop_backup_result : stop_lsn: \"" << stop_lsn
                                  << "\"" << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << "get_content_from_stop_backup_result : backup_label_content: \""
                                  << backup_label_content << "\"" << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << "get_content_from_stop_backup_result : tablespace_map_content: \""
                                  << tablespace_map_content << "\"" << std::endl;
    return true;
}

bool create_file_with_content(std::string const& path, std::string const& content) {
    KvLogWrapper(KvLogLvl::Info) << "Create file: " << path << " with content: \"" << content << "\""
                                 << std::endl;
    // errno is cleared so that the message below cannot report an error left over from an earlier
    // call.
    errno = 0;
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        KvLogWrapper(KvLogLvl::Error) << "create_file_with_content : Can't create file for: " << path
                                      << " : " << std::strerror(errno) << std::endl;
        return false;
    }
    file << content;
    file.close();
    // Checking after close catches both a failed write and a failed flush on close.
    if (file.fail()) {
        int const error = errno;
        KvLogWrapper(KvLogLvl::Error) << "create_file_with_content : Can't write file: " << path << " : "
                                      << std::strerror(error) << std::endl;
        // Never leave half a label behind; but only ever remove a regular
        // file that this call wrote (the path may name a device).
        struct stat status;
        // lstat does not follow links, so a symbolic link at the path is never unlinked here.
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Returns 0 with `value` set, or 1 when the file cannot be opened or no line gives the chunk.
// Every matching line is read, so the last one wins.
int get_wal_info_by_location_and_chunk(std::string& value, std::string const& file,
                                       std::string const& marker, int chunk) {
    errno = 0;
    std::ifstream input(file);
    if (!input.is_open()) {
        KvLogWrapper(KvLogLvl::Error) << "Unable to open backup file: " << file
                                      << "; error: " << std::strerror(errno) << std::endl;
        return 1;
    }
    bool found = false;
    std::string line;
    while (std::getline(input, line)) {
        // Tabs become spaces so that trim_all collapses all runs of whitespace to single spaces,
        // which lets the marker's single spaces match.
        for (char& c : line)
            if (c == '\t') c = ' ';
        boost::algorithm::trim_all(line);
        // Only a line that begins with the marker: a label that merely
        // mentions it must not stand in for the real position line.
        if (line.compare(0, marker.size(), marker) != 0) continue;
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; std::getline(split, word, ' ');) words.push_back(word);
        // Chunks are space-separated words. "START WAL LOCATION: 0/2000028 (file
        // 000000010000000000000002)" gives "0/2000028" as chunk 3. Chunk 5 is
        // "000000010000000000000002)", and its last character is dropped. Any chunk other than 3
        // or 5 is never found.
        if (chunk == 3 && words.size() > 3) {
            value = words[3];
            found = true;
        } else if (chunk == 5 && words.size() > 5 && !words[5].empty()) {
            value = words[5].substr(0, words[5].size() - 1);
            found = true;
        }
    }
    if (!found) {
        KvLogWrapper(KvLogLvl::Error) << "WAL info wasn't found in backup file: " << file << " by chunk "
                                      << chunk << std::endl;
        return 1;
    }
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": " << " Got wal info: " << value
                                  << std::endl;
    return 0;
}

int get_start_lsn(std::string const& file, std::string& value) {
    return get_wal_info_by_location_and_chunk(value, file, "START WAL LOCATION: ", 3);
}

int get_start_wal_file(std::string const& file, std::string& value) {
    return get_wal_info_by_location_and_chunk(value, file, "START WAL LOCATION: ", 5);
}

int get_stop_wal_file(std::string const& file, std::string& value) {
    return get_wal_info_by_location_and_chunk(value, file, "STOP WAL LOCATION: ", 5);
}

}  // namespace kv_postgresql_common
