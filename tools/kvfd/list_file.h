// The source list given to -c or --add:
//   KVFD file list:
//      /abs/source/path : name/inside/archive
#pragma once

#include <string>
#include <vector>

namespace kvfd {

struct SourceSpec {
    std::string path;  // where to read, absolute or relative to the working directory
    std::string name;  // name inside the archive
};

inline constexpr char LIST_FILE_HEADER[] = "KVFD file list:";

// True when the file's first line is the list header.
bool is_list_file(std::string const& path);
// Parses a list file. Each line after the header holds three spaces, the
// source path, " : " and the name; when " : " occurs more than once the split
// whose name is the path without its leading "/" wins, else the first.
// Empty lines are skipped. Throws KvfdError naming the file and line number
// when the file cannot be read or a line is malformed.
std::vector<SourceSpec> read_list_file(std::string const& path);
std::vector<SourceSpec> parse_list_text(std::string const& text, std::string const& what);

// Sources of a create command's -c argument: a list file, "." (the working
// directory, names relative to it), or one file, device or directory whose
// name is its path without a leading "/" or "./".
std::vector<SourceSpec> sources_from_argument(std::string const& arg);

// Names for granular restore (-f): a list file (its names are used) or one
// name per line. Leading "/" and "./" are dropped; empty lines skipped.
std::vector<std::string> read_name_list(std::string const& path);

// Archive name form of a path: leading "/" and "./" dropped, trailing "/"
// dropped, "" becomes ".".
std::string normalize_name(std::string name);

}  // namespace kvfd
