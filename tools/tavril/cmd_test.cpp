// cmd_test.cpp: `tavril test POLICY_OR_SOURCES... --tests FILE...`: every
// expectation of the test files decided by the library itself (checks and
// derived names; reach from the model's graph), one line per failure with
// its place, a summary line last; JUnit XML, JSON and coverage on request.
#include <tavril/tavril.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "commands.h"
#include "policy/expect.h"
#include "policy/file_io.h"
#include "policy/reader.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

// Stand for the sender in every check. The connection number goes both into the host setup and
// into each sender_info, so the two agree by sharing this constant.
constexpr int32_t kSenderPid = 4242;
constexpr int32_t kSenderConnection = 1;

struct TestArgs {
    std::vector<std::string> inputs;
    std::vector<std::string> tests;
    std::string junit;
    bool json = false;
    bool coverage = false;
};

// What the rest of the command needs, whichever kind of input was given. The library decides from
// bytes, while policy is the same bytes read back for titles, labels and reach. An empty sources
// marks that the input was a policy file.
struct Loaded {
    policy::Bytes bytes;
    policy::Policy policy;
    std::vector<policy::Coverable> coverables;
    policy::SourceSet sources;  // of the policy, when compiled from sources
};

// Takes either one policy file or a set of sources. Sources are compiled and laid out as policy
// file bytes first, so both kinds then go through the same read_policy and the tests run on what a
// policy file would hold.
Loaded load(const std::vector<std::string> &inputs) {
    Loaded out;
    std::vector<policy::SourceFile> sources;
    for (const std::string &path : inputs) {
        policy::Bytes bytes = read_input(path);
        if (is_policy_file(bytes)) {
            // Testing the count of inputs rather than what was seen so far catches a mix in either
            // order, and two policy files as well. Past this loop either bytes is set or sources
            // is filled, not both.
            if (inputs.size() != 1) {
                std::cerr << "tavril: " << path
                          << ": a policy file is tested alone, not together with sources\n";
                exit_with(kExitError);
            }
            out.bytes = std::move(bytes);
        } else {
            sources.push_back({path, std::string(bytes.begin(), bytes.end())});
        }
    }
    if (!sources.empty()) {
        policy::CompileResult compiled = compile_and_report(std::move(sources));
        if (!compiled.policy) {
            std::cerr << "tavril: the sources do not compile\n";
            exit_with(kExitError);
        }
        // Lays the compiled policy out as the bytes a policy file has, because LibraryPolicy and
        // read_policy both work from bytes.
        out.bytes = policy::lay_out(*compiled.policy);
        // From sources, there is one coverable for each allow place the compiler recorded, in its
        // order; coverage counts refer to this order by index.
        for (const policy::AllowPlace &a : compiled.places.allows)
            out.coverables.push_back(policy::record_of(a));
        // Moved only after the allows were read from compiled. The places in the coverables index
        // into this set, so the two must stay together.
        out.sources = std::move(compiled.sources);
    }
    // Runs for freshly compiled sources too. Problems are printed under the first input's path,
    // which exists because the option is required.
    policy::ReadResult read = policy::read_policy(out.bytes);
    if (!read.policy) {
        for (const policy::Diagnostic &p : read.problems)
            std::cerr << inputs[0] << ": " << policy::format_problem(p) << "\n";
        std::cerr << "tavril: " << inputs[0] << ": not a policy file that can be read\n";
        exit_with(kExitError);
    }
    out.policy = std::move(*read.policy);
    // Without sources there are no allow places to take, so the coverables are derived from the
    // policy itself.
    if (out.sources.size() == 0) out.coverables = policy::coverables_of(out.policy);
    return out;
}

// The library on the command's engine, set up once: the policy id is fetched
// at the first lookup, once per process.
class LibraryDecider {
public:
    // host_ is filled before LibraryPolicy is built from it, so that the policy id and the
    // connection are in place ahead of any lookup.
    explicit LibraryDecider(const Loaded &in) {
        host_.policy_id = in.policy.policy_id;
        host_.sender_connection = kSenderConnection;
        lib_ = std::make_unique<LibraryPolicy>(in.bytes, host_);
    }

    // Both functions capture this, so the LibraryDecider must outlive the Decider and must not be
    // moved or copied in between. run_test keeps it as a local declared before the decider.
    policy::Decider decider() {
        policy::Decider d;
        d.check = [this](const std::string &c, const std::string &p, uint32_t s, uint32_t o) {
            // Zeroed first, so that fields not set below do not carry stray values into the check.
            sender_info info{};
            info.pid = kSenderPid;
            info.connection_id = kSenderConnection;
            info.type_id = s;
            // The library answers 0 for an allowed request, which becomes true here.
            return tavril_check_permission(&info, o, permission(c, p)) == 0;
        };
        // The looked-up name depends on the type asking, so own_type is changed and handed over
        // with set_host before each tavril_resolve_name. Swapping these steps would resolve the
        // name for the previous type.
        d.derive = [this](uint32_t from, const std::string &name) {
            host_.own_type = from;  // asked on every derived lookup
            engine::set_host(host_);
            return tavril_resolve_name(lib_->handle(), name.c_str(), 0);
        };
        return d;
    }

private:
    // Permission handles are never freed, by the library's design; each is
    // looked up once and kept reachable here.
    tavril_permission_t *permission(const std::string &c, const std::string &p) {
        // try_emplace leaves an existing entry alone, so fresh is true only for the first request
        // of a class and permission pair. Whatever that lookup returned, null included, is what
        // later calls get.
        const auto [it, fresh] = permissions_.try_emplace({c, p}, nullptr);
        if (fresh) it->second = tavril_get_permission(lib_->handle(), c.c_str(), p.c_str(), 0);
        return it->second;
    }

    engine::HostSetup host_;
    std::unique_ptr<LibraryPolicy> lib_;
    std::map<std::pair<std::string, std::string>, tavril_permission_t *> permissions_;
};

// Points at an expectation owned by the files vector in run_test, which must outlive the results
// and stay unchanged while they are in use.
struct Result {
    const policy::Expectation *expectation;
    policy::Outcome outcome;
};

// failures is the number of entries in results whose outcome did not pass; it is kept as the tests
// run so the reports need not count again.
struct FileResults {
    std::string path;
    std::vector<Result> results;
    size_t failures = 0;
};


// Gives the table name used in the test file; the JUnit classname and the JSON kind use the same
// word. There is no default case, which lets a compiler warn when an enumerator is added and not
// handled.
std::string kind_word(policy::Expectation::Kind k) {
    switch (k) {
        case policy::Expectation::Kind::check:
            return "expect";
        case policy::Expectation::Kind::derive:
            return "expect_derive";
        case policy::Expectation::Kind::reach:
            return "expect_reach";
    }
    return "";
}

// Works through the text once, character by character, so the ampersand of an inserted entity is
// not escaped again. The result fits both attribute values and element text.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a UTF-8 byte from 0x80 up would then be negative and pass
        // for a control character. As unsigned it fails the test below and is copied unchanged. A
        // real control character is spelled out: 0x1b has the halves 1 and 11 and becomes \x1b.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 holds no control characters but tab, newline and return.
                if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += "\\x" + std::string(1, "0123456789abcdef"[u >> 4]) +
                           "0123456789abcdef"[u & 15];
                else
                    out += c;
        }
    }
    return out;
}

std::string junit_xml(const policy::Policy &p, const policy::SourceSet &test_files,
                      const std::vector<FileResults> &files) {
    size_t tests = 0, failures = 0;
    // The totals are summed first because the root element, written before any suite, carries them
    // as attributes.
    for (const FileResults &f : files) tests += f.results.size(), failures += f.failures;
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"tavril test\" tests=\"" << tests << "\" failures=\"" << failures
        << "\" errors=\"0\">\n";
    for (const FileResults &f : files) {
        out << "  <testsuite name=\"" << xml_escaped(f.path) << "\" tests=\"" << f.results.size()
            << "\" failures=\"" << f.failures << "\" errors=\"0\" skipped=\"0\">\n";
        for (const Result &r : f.results) {
            const policy::Expectation &e = *r.expectation;
            out << "    <testcase name=\"" << xml_escaped(policy::expectation_title(p, e))
                << "\" classname=\"" << xml_escaped(f.path + "." + kind_word(e.kind))
                << "\" file=\"" << xml_escaped(test_files.path(e.where.file)) << "\" line=\""
                << e.where.line
                << "\"";
            // A passed test is a self-closed element. A failed one stays open to hold the failure
            // element and is closed after it.
            if (r.outcome.passed) {
                out << "/>\n";
                continue;
            }
            out << ">\n      <failure message=\""
                << xml_escaped("expected " + r.outcome.expected + ", decided " + r.outcome.decided)
                << "\">" << xml_escaped(policy::place_text(test_files, e.where) + ": " + r.outcome.why)
                << "</failure>\n    </testcase>\n";
        }
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
    return out.str();
}

// Builds one line such as "class file read, write for app, base..tool". The separator is put
// before every entry but the first, which the still empty string tells.
std::string coverable_text(const policy::Policy &p, const policy::Coverable &c) {
    std::string perms;
    for (const std::string &perm : c.permissions) perms += (perms.empty() ? "" : ", ") + perm;
    std::string senders;
    for (const std::string &item : c.sender_items)
        senders += (senders.empty() ? "" : ", ") + policy::display_name(item);
    // The intervals stand in only when there are no sender items to name. An interval of one type
    // prints a single label, a wider one both ends joined by two dots.
    if (c.sender_items.empty())
        for (const policy::TypeInterval &i : c.senders)
        senders += (senders.empty() ? "" : ", ") + policy::type_label(p, i.low) +
                   (i.low == i.high ? "" : ".." + policy::type_label(p, i.high));
    return "class " + c.class_name + " " + perms + " for " + senders;
}

// Returned as text with one decimal, so 1 of 3 gives "33.3". With nothing to cover the answer is
// "100.0", which also avoids dividing zero by zero.
std::string percent(size_t covered, size_t all) {
    if (all == 0) return "100.0";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 100.0 * static_cast<double>(covered) / static_cast<double>(all));
    return buffer;
}

// --junit naming an input would replace it with the report.
void refuse_input_as_report(const TestArgs &args) {
    if (args.junit.empty()) return;
    // Policy inputs and test files are checked alike, since the report could overwrite either.
    std::vector<std::string> inputs = args.inputs;
    inputs.insert(inputs.end(), args.tests.begin(), args.tests.end());
    for (const std::string &input : inputs)
        if (policy::same_file(input, args.junit)) {
            std::cerr << "tavril: --junit " << policy::display_name(args.junit)
                      << " names the input " << policy::display_name(input)
                      << "; it is left as it is\n";
            exit_with(kExitError);
        }
}

// Loads the policy, reads the tests, decides them, then writes the reports. The exit code for
// failed expectations comes last, so that a failing run still delivers all its output.
void run_test(const TestArgs &args) {
    refuse_input_as_report(args);
    const Loaded in = load(args.inputs);
    // Every test file is read before anything runs: a mistake in one is an
    // error of the whole run.
    std::vector<policy::TestFile> files;
    // Holds the texts of the test files, apart from in.sources, which holds the policy's. A place
    // means something only with its own set: expectations are looked up here, allows in
    // in.sources.
    policy::SourceSet tests;
    size_t errors = 0;
    std::vector<policy::Diagnostic> mistakes;
    for (const std::string &path : args.tests) {
        const policy::Bytes text = read_input(path);
        // The id is the file's index in tests; read_tests is given it along with the set, and the
        // places in its expectations are later resolved through the same set.
        const uint32_t id = tests.add(path, std::string(text.begin(), text.end()));
        files.push_back(policy::read_tests(tests, id, in.policy));
        errors += files.back().errors;
        mistakes.insert(mistakes.end(), files.back().diagnostics.begin(),
                        files.back().diagnostics.end());
    }
    // The count of errors decides, not whether there are diagnostics. All files have been read by
    // now, so the mistakes of every file are shown in one go.
    if (errors > 0) {
        policy::report(std::cerr, mistakes, tests, policy::colour_for(STDERR_FILENO),
                       "in the test files");
        exit_with(kExitError);
    }
    LibraryDecider library(in);
    // Calls back into library, which therefore has to stay in scope until the last expectation has
    // run.
    const policy::Decider decider = library.decider();
    std::vector<FileResults> results;
    // Holds pointers into files, as the results do. files is complete by now and is not added to
    // again, so they stay valid to the end.
    std::vector<const policy::Expectation *> all;
    size_t total = 0, failed = 0;
    for (const policy::TestFile &f : files) {
        // The reference is good only within this turn of the loop, as the next emplace_back may
        // move the elements.
        FileResults &r = results.emplace_back();
        r.path = f.path;
        for (const policy::Expectation &e : f.expectations) {
            r.results.push_back({&e, policy::run_expectation(in.policy, decider, e, &in.coverables, &in.sources)});
            // Adds 1 for a failed outcome and 0 for a passed one.
            r.failures += !r.results.back().outcome.passed;
            all.push_back(&e);
        }
        total += r.results.size();
        failed += r.failures;
    }
    // Stays empty without --coverage. With it, hits[i] is the number of expectations that exercise
    // in.coverables[i], so each use by index below sits behind the same flag.
    std::vector<size_t> hits;
    if (args.coverage) hits = policy::coverage(in.coverables, all);
    size_t covered = 0;
    // Counts the allows hit at least once, not the hits: 3, 0 and 1 give 2 covered.
    for (const size_t h : hits) covered += h > 0;

    // Written whether or not expectations failed, and before anything goes to stdout. If building
    // or writing the report throws, the run ends as an error and prints no results.
    if (!args.junit.empty()) {
        try {
            const std::string xml = junit_xml(in.policy, tests, results);
            // The span only views the bytes of xml, which lives until the end of the try block and
            // so outlasts the call.
            policy::write_whole(args.junit, std::span(reinterpret_cast<const uint8_t *>(xml.data()), xml.size()));
        } catch (const std::exception &e) {
            std::cerr << "tavril: " << e.what() << "\n";
            exit_with(kExitError);
        }
    }
    // With --json the document is all that goes to stdout; the failure lines, coverage list and
    // summary of the other branch are left out.
    if (args.json) {
        nlohmann::json out_files = nlohmann::json::array();
        for (const FileResults &f : results) {
            nlohmann::json list = nlohmann::json::array();
            for (const Result &r : f.results)
                list.push_back({{"kind", kind_word(r.expectation->kind)},
                                {"name", policy::expectation_title(in.policy, *r.expectation)},
                                {"line", r.expectation->where.line},
                                {"column", r.expectation->where.column},
                                {"passed", r.outcome.passed},
                                {"expected", r.outcome.expected},
                                {"decided", r.outcome.decided},
                                {"why", r.outcome.why}});
            out_files.push_back({{"path", f.path},
                                 {"tests", f.results.size()},
                                 {"failures", f.failures},
                                 {"results", std::move(list)}});
        }
        nlohmann::json doc = {{"files", std::move(out_files)},
                              {"tests", total},
                              {"failures", failed}};
        if (args.coverage) {
            nlohmann::json items = nlohmann::json::array();
            for (size_t i = 0; i < in.coverables.size(); ++i) {
                const policy::Coverable &c = in.coverables[i];
                // Stays null in the output when the coverable has no place in a source.
                nlohmann::json where = nullptr;
                if (c.where)
                    where = {{"file", in.sources.path(c.where->file)},
                             {"line", c.where->line},
                             {"column", c.where->column}};
                nlohmann::json senders = nlohmann::json::array();
                for (const policy::TypeInterval &run : c.senders)
                    senders.push_back({{"low", type_json(in.policy, run.low)},
                                       {"high", type_json(in.policy, run.high)}});
                items.push_back({{"class", c.class_name},
                                 {"permissions", c.permissions},
                                 {"senders", std::move(senders)},
                                 {"where", where},
                                 {"expectations", hits[i]}});
            }
            // Turns the rounded text back into a number, so JSON and plain output show the same
            // figure: 1 of 3 is 33.3 in both.
            doc["coverage"] = {{"allows", in.coverables.size()},
                               {"covered", covered},
                               {"percent", std::stod(percent(covered, in.coverables.size()))},
                               {"items", std::move(items)}};
        }
        print_json(doc);
    } else {
        for (const FileResults &f : results)
            for (const Result &r : f.results) {
                if (r.outcome.passed) continue;
                std::cout << policy::place_text(tests, r.expectation->where) << ": FAIL "
                          << policy::expectation_title(in.policy, *r.expectation) << ": expected "
                          << r.outcome.expected << ", decided " << r.outcome.decided << " ("
                          << r.outcome.why << ")\n";
            }
        if (args.coverage) {
            // Goes over the list twice, covered allows first and uncovered ones last, keeping the
            // order of in.coverables within each part.
            for (const bool want : {true, false})
                for (size_t i = 0; i < in.coverables.size(); ++i) {
                    if ((hits[i] > 0) != want) continue;
                    const policy::Coverable &c = in.coverables[i];
                    std::cout << (want ? "covered   " : "uncovered ")
                              << (c.where ? policy::place_text(in.sources, *c.where) + ": "
                                          : std::string())
                              << coverable_text(in.policy, c);
                    if (want) std::cout << " (" << hits[i] << (hits[i] == 1 ? " expectation)" : " expectations)");
                    std::cout << "\n";
                }
            std::cout << "coverage: " << covered << " of " << in.coverables.size() << " allows ("
                      << percent(covered, in.coverables.size()) << " %)\n";
        }
        std::cout << total << (total == 1 ? " expectation, " : " expectations, ") << failed
                  << " failed, " << (total - failed) << " passed\n";
    }
    // Reached only when the tests could be run, so this code means failed expectations, while bad
    // input has already left with kExitError.
    if (failed > 0) exit_with(kExitNo);
}

}  // namespace

void add_test(CLI::App &app) {
    // Shared with the callback, which CLI11 calls after this function has returned; the bound
    // fields must still exist then.
    auto args = std::make_shared<TestArgs>();
    CLI::App *cmd = app.add_subcommand(
        "test",
        "Run a policy's test files: every [[expect]], [[expect_derive]] and [[expect_reach]] "
        "decided as the library decides it, one line per failure with its place, a summary "
        "line last.\nExit codes: 0 all hold; 1 some fail; 2 usage error, unreadable input, or "
        "a mistake in a test file (an unknown type, class or permission).");
    cmd->add_option("POLICY_OR_SOURCES", args->inputs, "one policy file, or policy sources")
        ->required();
    // Bound to a vector, so repeated options add up, and run_test reads and reports the files in
    // the order given.
    cmd->add_option("--tests", args->tests, "test file (TOML); give it again for more")
        ->required();
    cmd->add_option("--junit", args->junit,
                    "also write JUnit XML to this file (one testsuite per test file)");
    cmd->add_flag("--json", args->json, "print the results (and coverage) as JSON");
    cmd->add_flag("--coverage", args->coverage,
                  "list the allows the expectations exercise, with their places; the uncovered "
                  "last, with a percentage");
    cmd->callback([args] { run_test(*args); });
}

}  // namespace tavril::tool
