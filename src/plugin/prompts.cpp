/*
 * Asks an MCP server for its prompts and resources and turns the JSON answers into plain structs
 * and text. Each request goes out through Client::Call; the raw answer then passes through decoded
 * and items, which check its outer shape and hand back a vector of objects whose string fields are
 * read with text. A wrong outer shape fails the whole request, while a missing or mistyped string
 * field just reads as empty. No state is kept here between calls, but a listed Prompt holds its
 * client so that Get can send a request later.
 */
#include "plugin/prompts.h"

#include "base/format.h"
#include "plugin/names.h"

namespace kestrune::plugin {
namespace {

// A number or null under key gives the same empty string as a missing key, so callers cannot tell
// these cases apart.
std::string text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The array under key of an object result; absent or null is empty.
Result<std::vector<Json>> items(std::string_view raw, const char* key) {
  Json parsed = TRY(ParseJson(raw));
  if (parsed.is_null()) return std::vector<Json>{};
  if (!parsed.is_object()) return Fail(Error::New("result is not an object"));
  auto it = parsed.find(key);
  if (it == parsed.end() || it->is_null()) return std::vector<Json>{};
  if (!it->is_array()) return Fail(Errorf("%s is not an array", key));
  std::vector<Json> out;
  for (const Json& item : *it) {
    if (!item.is_object()) return Fail(Errorf("%s holds a value that is not an object", key));
    out.push_back(item);
  }
  return out;
}

// Adds the server and method to an error from items: for server "gh", the answer [1] to
// "prompts/list" gives: plugin "gh": decode prompts/list: result is not an object.
Result<std::vector<Json>> decoded(const Client& client, std::string_view method, std::string_view raw,
                                  const char* key) {
  auto list = items(raw, key);
  if (!list) return Fail(Errorf("plugin %q: decode %s: %w", client.name(), method, list.error()));
  return list;
}

void appendBlock(std::string& out, std::string_view block) {
  if (!out.empty()) out += "\n\n";
  out += block;
}

}  // namespace

Result<std::vector<Prompt>> listPrompts(const Context& ctx, const ClientPtr& client) {
  std::string raw = TRY(client->Call(ctx, "prompts/list", Json::object()));
  std::vector<Json> listed = TRY(decoded(*client, "prompts/list", raw, "prompts"));
  std::vector<Prompt> out;
  for (const Json& item : listed) {
    Prompt p;
    // raw has to be kept beside name, because toolName may rewrite the server part and requests
    // need the server's own spelling.
    p.raw = text(item, "name");
    p.name = toolName(client->name(), p.raw);
    p.server = client->name();
    p.description = text(item, "description");
    if (auto args = item.find("arguments"); args != item.end() && args->is_array()) {
      for (const Json& a : *args) {
        // A malformed argument is only skipped, whereas a malformed prompt has already failed the
        // whole list in items.
        if (!a.is_object()) continue;
        auto req = a.find("required");
        p.args.push_back({text(a, "name"), text(a, "description"),
                          req != a.end() && req->is_boolean() && req->get<bool>()});
      }
    }
    p.client = client;
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> getPrompt(const Context& ctx, Client& client, const std::string& raw,
                              const std::map<std::string, std::string>& arguments) {
  Json params = {{"name", raw}};
  // With no arguments the member is left out of the request rather than sent as an empty object.
  if (!arguments.empty()) params["arguments"] = arguments;
  std::string result = TRY(client.Call(ctx, "prompts/get", params));
  std::vector<Json> messages = TRY(decoded(client, "prompts/get", result, "messages"));
  std::string out;
  for (const Json& m : messages) {
    auto content = m.find("content");
    // The type must match "text" exactly; messages with other content, such as images, are passed
    // over without an error.
    if (content == m.end() || !content->is_object() || text(*content, "type") != "text") continue;
    if (std::string t = text(*content, "text"); !t.empty()) appendBlock(out, t);
  }
  return out;
}

Result<std::string> Prompt::Get(const Context& ctx,
                                const std::map<std::string, std::string>& arguments) const {
  if (!client) return Fail(Errorf("prompt %q has no connection", name));
  return getPrompt(ctx, *client, raw, arguments);
}

Result<std::vector<Resource>> listResources(const Context& ctx, Client& client) {
  std::string raw = TRY(client.Call(ctx, "resources/list", Json::object()));
  std::vector<Json> listed = TRY(decoded(client, "resources/list", raw, "resources"));
  std::vector<Resource> out;
  for (const Json& item : listed)
    out.push_back({client.name(), text(item, "uri"), text(item, "name"), text(item, "description"),
                   text(item, "mimeType")});
  return out;
}

// An item with neither text nor blob adds nothing but still gets the blank line
// before it, as the items are laid out one after another.
Result<std::string> readResource(const Context& ctx, Client& client, const std::string& uri) {
  std::string raw = TRY(client.Call(ctx, "resources/read", Json{{"uri", uri}}));
  std::vector<Json> contents = TRY(decoded(client, "resources/read", raw, "contents"));
  std::string out;
  for (const Json& item : contents) {
    // The test is on out, not on the item's position, so empty items at the front put no blank
    // lines before the first text.
    if (!out.empty()) out += "\n\n";
    if (std::string t = text(item, "text"); !t.empty()) {
      out += t;
    } else if (std::string blob = text(item, "blob"); !blob.empty()) {
      // The size is that of the encoded string: a blob of 12 base64 characters is reported as 12,
      // though it holds at most 9 bytes of data.
      out += Sprintf("[binary resource %s, %s \u2014 %d base64 bytes omitted]", text(item, "uri"),
                     text(item, "mimeType"), blob.size());
    }
  }
  return out;
}

}  // namespace kestrune::plugin
