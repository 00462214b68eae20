// The program's own argument reader for the interface's browser tests: every
// call a view makes is read here by the real command table, exactly as the
// dispatcher reads it before a body runs, and nothing else happens (no body
// runs, no state is needed).
//
//   command_keys            one call a line on standard input, as
//                           {"name": ..., "args": ...}; one answer a line:
//                           {"known": bool, "refusal": text or null,
//                            "unknownKeys": [keys the command never reads]}
//   command_keys --table    every command with its keys:
//                           {"name": [{"key": ..., "required": bool}, ...]}
#include <iostream>
#include <set>
#include <string>

#include "commands/dispatcher.hpp"
#include "util/json.hpp"

namespace {

using namespace korvel;

json::OJson table_json(const commands::Table& table) {
    json::OJson out = json::OJson::object();
    for (const std::string& name : table.names()) {
        json::OJson keys = json::OJson::array();
        for (const auto& key : table.find(name)->keys)
            keys.push_back(json::OJson{{"key", std::string(key.name)}, {"required", key.required}});
        out[name] = std::move(keys);
    }
    return out;
}

json::OJson check_line(const commands::Table& table, const std::string& line) {
    json::OJson answer = json::OJson::object();
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
        answer["known"] = false;
        answer["refusal"] = "not a call record";
        answer["unknownKeys"] = json::OJson::array();
        return answer;
    }
    const std::string name = (*parsed)["name"].get<std::string>();
    const commands::Table::Entry* entry = table.find(name);
    answer["known"] = entry != nullptr;
    answer["refusal"] = nullptr;
    answer["unknownKeys"] = json::OJson::array();
    if (!entry) return answer;

    shell::Call call{name, parsed->contains("args") ? (*parsed)["args"] : json::Json(nullptr), false,
                     shell::Responder([](shell::Outcome) {})};
    if (Status read = entry->check(call); !read) answer["refusal"] = read.error().top_message();
    if (call.args.is_object()) {
        std::set<std::string> known;
        for (const auto& key : entry->keys) known.emplace(key.name);
        for (const auto& [key, value] : call.args.items())
            if (!known.contains(key)) answer["unknownKeys"].push_back(key);
    }
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    const commands::Table table = commands::command_table();
    if (argc > 1 && std::string(argv[1]) == "--table") {
        std::cout << json::dump(table_json(table)) << "\n";
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << json::dump(check_line(table, line)) << std::endl;
    }
    return 0;
}
