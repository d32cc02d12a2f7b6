// The agents file as the user edits it from the window: its content as it stands, its
// replacement once every agent passes the checks that loading applies, and the templates a
// new agent starts from. The agents endpoints of the local API call it on the worker pool.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <string_view>

namespace desktop_agent {

// The agents file's content (created from the default file first when missing). Fails like
// load_agents on a file that is not a JSON object.
boost::json::object read_agents_file();

// Checks `content` as load_agents would read it, and that no two agents share an id, then
// replaces the agents file crash-safely; the next operation that loads agents reads it. A
// broken rule fails with base::ValidationError of kind `invalid` carrying the same Czech
// messages as loading, and the file stays as it was. Documents and sidecars are never touched.
void replace_agents_file(const boost::json::object& content);
// The same for the text of a request body: a text that is no JSON object is refused too.
void replace_agents_file(std::string_view text);

// The agents of "agent_templates.json" in the resource folder, beside the default agents file:
// records in the agents file's form, checked like the agents file.
boost::json::array agent_templates();

}  // namespace desktop_agent
