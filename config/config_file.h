// Reader and writer of line-oriented configuration files.
//
// A file is a sequence of lines:
//
//     # a comment: everything after the "#" is kept as is
//     name value with inner spaces
//     name_without_value
//
// Leading and trailing white space of every line is ignored and blank lines
// are dropped.  A variable's name ends at the first space or tab; its value
// starts at the next character that is neither space nor tab.  There is no
// quoting, escaping, section or continuation syntax.  A name given twice
// keeps the position of its first occurrence and the value of its last.
//
// Order and comments survive a load-modify-save cycle; blank lines do not.
// ConfigFile is not thread-safe: callers serialise access to one object.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace kv_config {

enum class ConfigEntityType { Comment = 0, Variable = 1 };

// One entry of a configuration file.
class ConfigEntity {
public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity() = default;

    // The entry as one file line, without the newline.
    virtual std::string get() const = 0;

    ConfigEntityType getType() const { return type_; }

private:
    ConfigEntityType type_;
};

class Comment : public ConfigEntity {
public:
    // `text` is what follows the "#", kept exactly (leading blanks included).
    explicit Comment(std::string text)
        : ConfigEntity(ConfigEntityType::Comment), text_(std::move(text)) {}

    // "#" followed by the text.
    std::string get() const override { return "#" + text_; }
    // The text alone.
    std::string const& getPure() const { return text_; }

private:
    std::string text_;
};

class Variable : public ConfigEntity {
public:
    Variable(std::string name, std::string value)
        : ConfigEntity(ConfigEntityType::Variable),
          name_(std::move(name)),
          value_(std::move(value)) {}

    // Name, one space, value (a variable without value ends with the space).
    std::string get() const override { return name_ + " " + value_; }
    std::string const& getName() const { return name_; }
    std::string const& getValue() const { return value_; }
    void setValue(std::string value) { value_ = std::move(value); }

private:
    std::string name_;
    std::string value_;
};

// Thrown when a file cannot be read or an object cannot be copied;
// what() is the reason.
class WrongConfigException : public std::runtime_error {
public:
    explicit WrongConfigException(std::string const& message) : std::runtime_error(message) {}
};

// Thrown when a variable is looked up or removed but does not exist;
// what() is the variable's name.
class VariableAbsentException : public std::runtime_error {
public:
    explicit VariableAbsentException(std::string const& name) : std::runtime_error(name) {}
};

class ConfigFile {
public:
    using EntityPtr = std::shared_ptr<ConfigEntity>;
    using Entries = std::list<EntityPtr>;
    using const_iterator = Entries::const_iterator;

    // An empty configuration with an empty path.
    ConfigFile() = default;
    // Reads `path`.  Throws WrongConfigException ("Can't open file '<path>'")
    // when the file cannot be opened or read.
    explicit ConfigFile(std::string const& path);

    // Copies rebuild the entries of the source in order; the path is not
    // copied (a copy has an empty path).  Throws WrongConfigException
    // "Unsupported format data '<line>'" for an entry that is neither a
    // comment nor a variable; the target is then left unchanged.
    ConfigFile(ConfigFile const& other);
    ConfigFile& operator=(ConfigFile const& other);
    ConfigFile(ConfigFile&&) = default;
    ConfigFile& operator=(ConfigFile&&) = default;
    virtual ~ConfigFile() = default;

    // Sets the path and reads the file, replacing the current entries.
    // Throws WrongConfigException when the file cannot be read; the path
    // is then set but the entries are left unchanged.
    void load(std::string const& path);

    // Reads the file at the current path, replacing the current entries.
    // When it cannot be opened or read to its end, stores "Can't open file '<path>'" in `message`,
    // leaves the entries unchanged and returns false.
    bool loadConfig(std::string& message);

    // Value of the variable `name`; throws VariableAbsentException(name).
    std::string operator[](std::string const& name) const;
    bool variableExists(std::string const& name) const;

    // Replaces the value in place if `name` exists; otherwise appends a new
    // variable at the end.
    void addVariable(std::string const& name, std::string const& value);
    // Throws VariableAbsentException(name) if absent.
    void removeVariable(std::string const& name);

    // Appends the comment "#" + text at the end.
    void addComment(std::string const& text);
    // Removes the first comment whose line ("#" + text) equals `line`;
    // does nothing if there is none.
    void removeComment(std::string const& line);
    bool commentExists(std::string const& line) const;

    // Creates or truncates `path` and writes every entry's line followed by
    // a newline.  Returns false when the file cannot be opened (nothing is
    // changed then) or when writing fails (the file may be incomplete).
    // The object's path is not changed.
    bool save(std::string const& path) const;

    // Removes all entries and clears the path.
    void clear();

    std::string const& getPath() const { return path_; }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    void copy_entries_from(ConfigFile const& other);

    std::string path_;
    Entries entries_;
    // Every variable of entries_ under its name; comments are not indexed.
    std::map<std::string, Entries::iterator> index_;
};

}  // namespace kv_config
