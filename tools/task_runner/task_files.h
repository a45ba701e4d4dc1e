// The files the client daemon prepares for one task: the task secret file
// (first line: the secret) and, when the task carries secret parameters, the
// module specials file (a JSON object of strings, enciphered with the task
// secret; see framework/task_cipher.h).
#pragma once

#include <map>
#include <string>

namespace kv_task_runner {

using SecretParams = std::map<std::string, std::string>;

// Reads a JSON object from a file into secret parameters.  String members
// are taken as they are; numbers and booleans as their JSON text.  Throws
// std::runtime_error for a missing file, bad JSON, a non-object, or a member
// that is an object, array or null.
SecretParams read_secrets_file(std::string const& path);

// Parses a "KEY=VALUE" option (the value may contain "=", may be empty).
// Throws std::invalid_argument without "=" or with an empty key.
std::pair<std::string, std::string> parse_secret_option(std::string const& text);

// A unique task id ("kvtr-" + process id + "-" + random hex).
std::string new_task_id();

// A random task secret (hex text).
std::string new_task_secret();

// Paths of the two files of task `id` under `tasks_dir`.
std::string task_secret_path(std::string const& id, std::string const& tasks_dir);
std::string module_specials_path(std::string const& id, std::string const& tasks_dir);

// The task's files on disk; the destructor removes them.
class TaskFiles {
public:
    static constexpr char const* kDefaultTasksDir = "/opt/kelvara/var/tasks";

    // Creates `tasks_dir` when missing and writes both files with mode 0600
    // (the specials file only when `secrets` is not empty).  Throws
    // std::runtime_error when a file can't be written or the secret is empty
    // or holds a line break.
    TaskFiles(std::string task_id, std::string secret, SecretParams const& secrets,
              std::string tasks_dir = kDefaultTasksDir);
    ~TaskFiles();
    TaskFiles(TaskFiles const&) = delete;
    TaskFiles& operator=(TaskFiles const&) = delete;

    std::string const& task_id() const { return task_id_; }
    std::string const& secret_path() const { return secret_path_; }
    std::string const& specials_path() const { return specials_path_; }  // empty: not written

private:
    std::string task_id_;
    std::string secret_path_;
    std::string specials_path_;
};

}  // namespace kv_task_runner
