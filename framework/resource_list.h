// An ordered list of resource names, read from the JSON file given with the
// list operations (-B, -E): every member named "path" of the document's
// top-level children, in document order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class ResourceList {
public:
    // Replaces the list with the file's resources.  False, with an Error (or
    // a Warning for a file without resources), when the file is missing,
    // unreadable, not JSON or names no resource.
    bool parse_json_file(std::string const& path);

    // False, with an Error naming the resource, when a resource of the list
    // is in `restrictions`.
    bool check_local_restrictions(std::vector<std::string> const& restrictions) const;

    void clear() { resources_.clear(); }
    bool is_empty() const { return resources_.empty(); }
    size_t size() const { return resources_.size(); }
    std::vector<std::string> const& resources() const { return resources_; }

private:
    std::vector<std::string> resources_;
};
