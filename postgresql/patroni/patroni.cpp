/*
 * Decides whether this host runs a Patroni agent, finds its REST API, and, when the node belongs
 * to a cluster, points the run's database connection at the leader and watches for a leader
 * change. patroniClusterInfoInit runs once per resetChecks cycle. It scans processes, takes the
 * endpoint from configuration or from lsof on the agent pids, asks the node for its name, then
 * reads /cluster to fill local_node_, save the local server and redirect conf_ to the leader. Only
 * then is is_member_ set, and that gates isBackupPermitted, the monitoring thread and
 * makeSwitchoverCheck. A detected switchover or an unusable cluster view latches terminated_ and
 * leads to SIGTERM for the whole process.
 */
#include "postgresql/patroni/patroni.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "logging/kv_log.h"
#include "postgresql/toolkit/file_ownership.h"
#include "util/execute_command.h"
#include "util/quoting.h"

namespace kv_module_postgresql {

namespace {

char const* const kStandalone = "Processing as a standalone node...";
char const* const kTerminating = "Terminating backup process...";

boost::json::value parse_json(std::string const& text) {
    boost::json::parse_options options;
    // Nesting deeper than 32 levels makes parse throw, and every caller of this helper catches it.
    options.max_depth = 32;
    return boost::json::parse(text, {}, options);
}

// A value of a REST answer in an Info line (standard output): never more
// than one line.
std::string one_line(std::string const& value) { return kelvara::line_safe(value); }

std::string file_name_of(std::string const& path) {
    size_t const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing or unreadable file gives an empty string rather than an error, and the callers treat
// that as a process that has gone.
std::string read_proc_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the process `pid` (decimal text) is a Patroni agent, from its
// command name and arguments in /proc.  A process that has gone is not.
bool is_patroni_process(std::string const& pid) {
    // Only a non-empty decimal string is used to build a /proc path, so header text or stray
    // output from the search never reaches the file system.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    std::string const dir = "/proc/" + pid + "/";
    std::string comm = read_proc_file(dir + "comm");
    boost::algorithm::trim_right_if(comm, boost::algorithm::is_any_of("\n"));
    std::vector<std::string> args;
    std::string const cmdline = read_proc_file(dir + "cmdline");
    // cmdline ends each argument with a NUL. Example: "python3\0-m\0patroni\0" splits into
    // python3, -m and patroni, with no empty argument after the last NUL.
    for (size_t start = 0; start < cmdline.size();) {
        size_t const end = cmdline.find('\0', start);
        args.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return Patroni::isPatroniProgram(comm, args);
}

// The real and effective user ids of the process `pid` (the "Uid:" line of
// its status); false when the process has gone or the line is unreadable.
bool process_user_ids(std::string const& pid, uid_t& real, uid_t& effective) {
    std::istringstream status(read_proc_file("/proc/" + pid + "/status"));
    for (std::string line; std::getline(status, line);) {
        // Only the line starting with Uid: counts. Its first two numbers are the real and
        // effective ids; the fields after them are ignored.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long r = 0, e = 0;
        if (!(ids >> r >> e)) return false;
        real = static_cast<uid_t>(r);
        effective = static_cast<uid_t>(e);
        return true;
    }
    return false;
}

}  // namespace

// Stops and joins the monitoring thread so it cannot keep running on a destroyed object.
Patroni::~Patroni() { clusterMonitoringStop(); }

// Makes the next query repeat the whole discovery. info_, local_server_ and the terminated_ latch
// are kept.
void Patroni::resetChecks() {
    is_member_ = false;
    info_loaded_ = false;
}

std::string Patroni::restAddress() const { return "http://" + info_.rest_host + ":" + info_.rest_port; }

void Patroni::patroniClusterInfoInit(bool verbose) {
    // The flag is set first, so even a failed discovery is not retried until resetChecks. Every
    // early return leaves is_member_ false.
    if (info_loaded_) return;
    info_loaded_ = true;
    if (conf_ == nullptr || conf_->patroni_node_type_for_backup.empty()) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "Patroni node type for backup not set. " << kStandalone << std::endl;
        return;
    }
    if (verbose) KvLogWrapper(KvLogLvl::Info) << "Getting information about current patroni cluster..." << std::endl;

    // The local agent.
    if (!isPatroniRunning(verbose)) {
        if (verbose) {
            KvLogWrapper(KvLogLvl::Info) << "Patroni process was not found."
                                         << " Assuming this node is not a member of a patroni cluster." << std::endl;
            KvLogWrapper(KvLogLvl::Info) << kStandalone << std::endl;
        }
        return;
    }
    if (verbose) KvLogWrapper(KvLogLvl::Info) << "Patroni process was found." << std::endl;

    // Its REST API.
    if (conf_->hasPatroniEndpoint()) {
        conf_->getPatroniEndpoint(info_.rest_host, info_.rest_port);
    } else if (getPatroniRestApiEndpoint(info_.rest_host, info_.rest_port) != 0) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "Cannot get patroni rest api endpoint. " << kStandalone << std::endl;
        return;
    }

    // The node's status: 200 on the leader, 503 on a replica, whose
    // /replica answers 200.
    std::string const address = restAddress();
    auto const status = curl_.localCurlGetRequest(address);
    // When only /replica answers 200, the node's own answer is still kept, and the name is parsed
    // from its body. Any other pair of codes, such as 503 and then 404, ends discovery as
    // standalone.
    if (status.first != 200 && curl_.localCurlGetRequest(address + "/replica").first != 200) {
        KvLogWrapper(KvLogLvl::Error) << "Failed to get node name. " << " Response code:" << status.first
                                      << " Response body:" << status.second << " " << kStandalone << std::endl;
        return;
    }
    // An empty name is no failure. Discovery goes on; only local_node_ is not filled.
    info_.node_name = parseNodeInfo(status.second, verbose);
    if (verbose) {
        if (!info_.node_name.empty())
            KvLogWrapper(KvLogLvl::Info) << "Patroni node name:" << one_line(info_.node_name) << std::endl;
        else
            KvLogWrapper(KvLogLvl::Info)
                << "Could not get the node name. Patroni version 3.2 and higher is required to define the node "
                   "name."
                << std::endl;
    }

    // The leader.
    if (configurePatroniLeaderConnectionInfo(address + "/cluster", verbose)) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Info) << "Patroni cluster is accessible. Processing as patroni cluster member."
                                         << std::endl;
        info_.base_url = address + "/";
        is_member_ = true;
    } else if (verbose) {
        KvLogWrapper(KvLogLvl::Warning) << kStandalone << std::endl;
    }
}

bool Patroni::isPatroniMember(bool verbose) {
    patroniClusterInfoInit(verbose);
    return is_member_;
}

bool Patroni::isBackupPermitted() {
    // A non-member is never permitted. The configured node type is used as a REST path, for
    // example base_url + "leader", and only a 200 answer permits the backup.
    if (!isPatroniMember(false)) return false;
    std::string const& type = conf_->patroni_node_type_for_backup;
    if (curl_.localCurlGetRequest(info_.base_url + type).first == 200) return true;
    KvLogWrapper(KvLogLvl::Info) << "Current node " << one_line(info_.rest_host) << " is not a patroni cluster "
                                 << (type == "leader" ? std::string("leader.") : type + " replica.") << std::endl;
    return false;
}

bool Patroni::isPatroniProgram(std::string const& comm, std::vector<std::string> const& args) {
    if (comm == "patroni") return true;
    if (args.empty()) return false;
    if (file_name_of(args[0]) == "patroni") return true;
    // An interpreter running the program: the first argument that is no
    // option, or the module of "-m".
    if (file_name_of(args[0]).rfind("python", 0) != 0) return false;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-m") return i + 1 < args.size() && args[i + 1] == "patroni";
        if (args[i].empty() || args[i][0] != '-') return file_name_of(args[i]) == "patroni";
    }
    return false;
}

bool Patroni::isPatroniRunning(bool verbose) {
    // Cleared first, so a repeated search never keeps pids of agents that have since exited.
    agent_pids_.clear();
    std::string output;
    // The bracket in the pattern keeps grep from matching its own command line, and the fourth ps
    // -elf column is the pid. The output is only a list of candidates, filtered below.
    if (kelvara_common::execute_command("ps -elf | grep \"[p]atroni\" | awk '{ print $4 }'", output,
                                        verbose ? 0 : 1) != 0) {
        KvLogWrapper(KvLogLvl::Error) << "Error occurred during Patroni process search." << std::endl;
        return false;
    }
    uid_t admin = 0;
    try {
        // If the administrator account cannot be resolved, the search ends with no agent, and
        // discovery then treats the node as standalone.
        admin = kv_postgresql_common::get_user_uid_gid(conf_->postgresql_admin).first;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot find the PostgreSQL administrator account "
                                      << one_line(conf_->postgresql_admin) << ": " << e.what() << std::endl;
        return false;
    }
    // The search also finds every process whose arguments merely contain the
    // word (a path holding it, a test program's name): count the agents
    // only, and only those of the PostgreSQL administrator or root, since
    // any local user can start a program of that name.
    std::istringstream pids(output);
    for (std::string pid; std::getline(pids, pid);) {
        boost::algorithm::trim(pid);
        if (!is_patroni_process(pid)) continue;
        uid_t real = 0, effective = 0;
        // A process that exits between the listing and the reading of its status is skipped
        // without a warning.
        if (!process_user_ids(pid, real, effective)) continue;
        if (!isAgentOwner(real, effective, admin)) {
            KvLogWrapper(KvLogLvl::Warning) << "Process " << pid << " named patroni runs as user id " << real
                                            << ", neither the PostgreSQL administrator nor root: ignored."
                                            << std::endl;
            continue;
        }
        KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": Patroni agent: process " << pid << std::endl;
        agent_pids_.push_back(pid);
    }
    return !agent_pids_.empty();
}

bool Patroni::isAgentOwner(uid_t real, uid_t effective, uid_t admin) {
    // Both ids must be root or the administrator. A process whose real id is the administrator but
    // whose effective id belongs to another user is refused.
    auto const trusted = [admin](uid_t uid) { return uid == 0 || uid == admin; };
    return trusted(real) && trusted(effective);
}

bool Patroni::isHostNameOrAddress(std::string const& host) {
    // An empty name, or one longer than 253 characters, is refused at once. The buffer is sized
    // for an IPv6 address, the larger of the two forms.
    if (host.empty() || host.size() > 253) return false;
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    // A host name: labels of letters, digits and hyphens, separated by dots.
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char const c = host[i];
        if (c == '.') {
            // A leading dot or two dots in a row make an empty label and are refused. A single
            // trailing dot, as in db.example., is accepted.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool const alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A hyphen may not start a label but may end one: a-.b passes, -a.b does not.
        if (!alnum && !(c == '-' && label > 0)) return false;
        // A label longer than 63 characters is refused.
        if (++label > 63) return false;
    }
    return true;
}

int Patroni::parseRestApiEndpoint(std::string const& lsof_output, std::string& host, std::string& port) {
    std::string address = boost::algorithm::replace_all_copy(lsof_output, "\n", " ");
    boost::algorithm::trim_all(address);
    if (address.empty()) return 1;
    size_t const space = address.find(' ');
    if (space != std::string::npos) {
        KvLogWrapper(KvLogLvl::Warning) << "Multiple patroni endpoints were found on this host." << std::endl;
        address = address.substr(0, space);
        KvLogWrapper(KvLogLvl::Warning) << "Using " << one_line(address) << " endpoint." << std::endl;
    }
    size_t const colon = address.find(':');
    if (colon == std::string::npos) return 1;
    host = address.find('*') != std::string::npos ? std::string("127.0.0.1") : address.substr(0, colon);
    port = address.substr(colon + 1);
    return 0;
}

int Patroni::getPatroniRestApiEndpoint(std::string& host, std::string& port) {
    // Only the sockets of the agents found: a listener of another process
    // named patroni is no REST API of this node.
    std::string output;
    // -a makes lsof AND the pid and network filters, so only sockets of the accepted agents are
    // listed. With no agent, no command runs at all.
    if (agent_pids_.empty() ||
        kelvara_common::execute_command("lsof -a -p " + boost::algorithm::join(agent_pids_, ",") +
                                            " -i -P -n | grep LISTEN | awk '{print $9}'",
                                        output, 1) != 0 ||
        parseRestApiEndpoint(output, host, port) != 0) {
        KvLogWrapper(KvLogLvl::Info) << "Failed to determine the Patroni REST API connection address." << std::endl;
        return 1;
    }
    return 0;
}

std::string Patroni::parseNodeInfo(std::string const& response, bool verbose) {
    try {
        // A missing key, a wrong type or a parse error gives an empty name. Details are logged
        // only when verbose.
        return std::string(parse_json(response).at("patroni").at("name").as_string());
    } catch (std::exception const& e) {
        if (verbose)
            KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": processing error: " << e.what() << "\n"
                                          << " Patroni responce: " << response << std::endl;
    }
    return "";
}

// Returns the host and port of the member called name. Both fields stay empty when no member
// matches, and the whole node is empty, logged as an Error, when the view cannot be read. The port
// is a JSON number turned into text, so 5432 becomes "5432".
patroni_db_node Patroni::parseLocalNodeData(std::string const& name, std::string const& response) {
    patroni_db_node node;
    try {
        boost::json::value const view = parse_json(response);
        for (boost::json::value const& member : view.at("members").as_array()) {
            if (member.at("name").as_string() != name) continue;
            node.host = std::string(member.at("host").as_string());
            node.port = std::to_string(member.at("port").to_number<int64_t>());
            break;
        }
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": processing error: " << e.what() << "\n"
                                      << " Patroni responce: " << response << std::endl;
        return {};
    }
    return node;
}

bool Patroni::configurePatroniLeaderConnectionInfo(std::string const& cluster_url, bool verbose) {
    auto const answer = curl_.localCurlGetRequest(cluster_url);
    if (answer.first != 200) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot get information about patroni cluster: " << cluster_url
                                      << " returned " << answer.first
                                      << " http code. Response body: " << answer.second << std::endl;
        return false;
    }
    // Without a node name the local member cannot be looked up, and local_node_ keeps its earlier
    // value.
    if (!info_.node_name.empty()) {
        local_node_ = parseLocalNodeData(info_.node_name, answer.second);
        if (local_node_.port.empty() && verbose)
            KvLogWrapper(KvLogLvl::Error) << "Cannot get information about patroni node: " << info_.node_name
                                          << " from: " << cluster_url << " returned " << answer.first
                                          << " http code. Response body: " << answer.second << std::endl;
    }
    try {
        boost::json::value const view = parse_json(answer.second);
        // Only the first member with the role leader is used. A view without a leader still
        // returns true and leaves conf_ and leader_host unchanged.
        for (boost::json::value const& member : view.at("members").as_array()) {
            if (member.at("role").as_string() != "leader") continue;
            std::string const host(member.at("host").as_string());
            if (!isHostNameOrAddress(host)) {
                KvLogWrapper(KvLogLvl::Error) << "Refusing the leader's host " << kelvara::as_quoted(one_line(host))
                                              << " from " << cluster_url
                                              << ": it is neither a host name nor an IP address." << std::endl;
                return false;
            }
            // Every new connection of the run goes to the leader; the local
            // server keeps its address for what only it can tell.
            if (!local_server_saved_) {
                local_server_ = {conf_->host, conf_->port};
                local_server_saved_ = true;
            }
            conf_->host = host;
            conf_->port = std::to_string(member.at("port").to_number<int64_t>());
            info_.leader_host = conf_->host;
            break;
        }
        return true;
    } catch (boost::system::system_error const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": boost::json: " << e.what() << "\n"
                                      << "HTTP response body: " << answer.second << std::endl;
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": " << e.what() << "\n"
                                      << "HTTP response body: " << answer.second << std::endl;
    }
    return false;
}

bool Patroni::terminateBySwitchover() {
    // Checked once without the lock as a fast path and again under check_mutex_. So the monitoring
    // thread and makeSwitchoverCheck never run a full check at the same time, and once the latch
    // is set every later call returns true at once.
    if (terminated_) return true;
    std::lock_guard<std::mutex> lock(check_mutex_);
    if (terminated_) return true;

    // base_url already ends with a slash.
    std::string const url = info_.base_url + "cluster";
    auto const answer = curl_.localCurlGetRequest(url);
    // Any failure to read the view is treated like a switchover: the latch is set and true is
    // returned, ending the backup.
    if (answer.first != 200) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot get information about patroni cluster: " << url << " returned "
                                      << answer.first << " http code. Response body: " << answer.second << "\n"
                                      << kTerminating << std::endl;
        terminated_ = true;
        return true;
    }
    boost::json::value view;
    try {
        view = parse_json(answer.second);
    } catch (std::exception const&) {
        KvLogWrapper(KvLogLvl::Error) << "Cannot parse json response for GET request on " << url
                                      << "\n Cannot get information about patroni cluster. " << kTerminating
                                      << std::endl;
        terminated_ = true;
        return true;
    }
    // at throws when members is missing. The exception reaches the caller, which logs it instead
    // of latching.
    boost::json::value const& members = view.at("members");
    if (!members.is_array()) {
        KvLogWrapper(KvLogLvl::Error) << "Failed to parsed response from patroni REST API. " << kTerminating
                                      << std::endl;
        terminated_ = true;
        return true;
    }
    std::string leader;
    bool found = false;
    for (boost::json::value const& member : members.as_array()) {
        if (member.at("role").as_string() != "leader") continue;
        leader = std::string(member.at("host").as_string());
        found = true;
        break;
    }
    if (found && !isHostNameOrAddress(leader)) {
        KvLogWrapper(KvLogLvl::Error) << "Refusing the leader's host " << kelvara::as_quoted(one_line(leader)) << " from "
                                      << url << ": it is neither a host name nor an IP address. " << kTerminating
                                      << std::endl;
        terminated_ = true;
        return true;
    }
    if (!found) {
        KvLogWrapper(KvLogLvl::Error) << "Failed to find cluster leader. " << kTerminating << std::endl;
        terminated_ = true;
        return true;
    }
    // When no leader was saved, as when discovery found none, the first leader seen becomes the
    // reference.
    if (info_.leader_host.empty()) {
        info_.leader_host = leader;
        KvLogWrapper(KvLogLvl::Info) << "Start monitoring cluster leader on " << one_line(leader) << std::endl;
    }
    // The hosts are compared as strings, so any change in the reported host counts as a
    // switchover.
    if (leader != info_.leader_host) {
        KvLogWrapper(KvLogLvl::Error) << "The host " << info_.leader_host << " is not a cluster leader anymore!\n"
                                      << "Patroni leader switchover detected. Backup could be inconsistent. "
                                         "Please restart backup process "
                                      << "when switchover is finished. " << kTerminating << std::endl;
        terminated_ = true;
        return true;
    }
    return false;
}

void Patroni::clusterMonitoringStart() {
    // Only members start a thread, and only one at a time. A fresh promise gives each started
    // thread its own stop signal.
    if (!is_member_ || monitoring_thread_.joinable()) return;
    KvLogWrapper(KvLogLvl::Info) << "Starting monitoring thread for patroni cluster..." << std::endl;
    stop_signal_ = std::make_shared<std::promise<void>>();
    // The thread holds this, so the object must outlive it; the destructor's stop ensures that.
    monitoring_thread_ = std::thread(&Patroni::clusterMonitoring, this, stop_signal_->get_future().share());
}

void Patroni::clusterMonitoringStop() {
    if (!monitoring_thread_.joinable()) return;
    // Setting the promise wakes the wait in clusterMonitoring at once, instead of after up to 10
    // seconds.
    stop_signal_->set_value();
    monitoring_thread_.join();
    KvLogWrapper(KvLogLvl::Info) << "Stopping  patroni cluster monitoring thread" << std::endl;
}

void Patroni::clusterMonitoring(std::shared_future<void> stop) {
    try {
        // A check runs at once and then every 10 seconds. A stop ends the thread quietly, a
        // latched check breaks out to send SIGTERM, and an exception ends monitoring without any
        // signal.
        for (;;) {
            if (terminateBySwitchover()) break;
            if (stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
        }
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Patroni leader monitoring failed. Exception: " << e.what() << std::endl;
        return;
    }
    ::kill(::getpid(), SIGTERM);
}

bool Patroni::makeSwitchoverCheck() {
    // A non-member always passes.
    if (!is_member_) return true;
    bool switchover = false;
    try {
        switchover = terminateBySwitchover();
    } catch (std::exception const& e) {
        KvLogWrapper(KvLogLvl::Error) << "Patroni leader switchover check failed. Exception: " << e.what()
                                      << std::endl;
    }
    // An exception counts as no switchover, so the run goes on. Only a latched check signals the
    // process and returns false.
    if (!switchover) return true;
    ::kill(::getpid(), SIGTERM);
    return false;
}

}  // namespace kv_module_postgresql
