#pragma once
// Scenario files of the terminal simulator: what the simulated terminal does
// when a request arrives. See docs/terminal-sim.md for the format.

#include "common/expected.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace termsim {

struct Action
{
    std::string verb;                             // wait, reply, card, raw, debug, pen, signature, fault
    std::multimap<std::string, std::string> args; // key -> decoded value (bytes)
    int line = 0;

    bool has(const std::string& key) const { return args.count(key) > 0; }
    std::string get(const std::string& key, const std::string& fallback = {}) const;
    int number(const std::string& key, int fallback) const; // decimal
    int code(const std::string& key, int fallback) const;   // hexadecimal byte
};

struct Rule
{
    int cmd = -1, gcd = -1, jcd = -1; // -1: any
    int times = -1;                   // -1: unlimited
    std::string ack = "yes";          // yes, no, nak
    std::vector<Action> actions;
    int line = 0;
};

struct Scenario
{
    int protocol = 0;
    std::vector<Action> start;
    std::vector<Rule> rules;
};

// Parses a scenario text; quoted texts are UTF-8 and become CP949 bytes.
common::Expected<Scenario> ParseScenario(std::string_view text);
common::Expected<Scenario> LoadScenario(const std::string& path);

} // namespace termsim
