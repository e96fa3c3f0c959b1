// The host's share of prompts and resources: gathered once per connection over a
// second, short-lived connection, so that a slow listing never holds the main
// connection's tool calls.
#include "base/format.h"
#include "base/log.h"
#include "event/event.h"
#include "plugin/host.h"

namespace kestrune::plugin {

// Copies the list and lets go of mu_ before starting anything: startGathering locks mu_ itself,
// and one thread must not lock a shared_mutex it already holds. The copied pointers keep a client
// alive even if it is removed meanwhile.
void Host::StartPhaseB(const Context& ctx, event::SinkPtr sink) {
  std::vector<ClientPtr> clients;
  {
    std::shared_lock lock(mu_);
    clients = clients_;
  }
  for (const ClientPtr& c : clients) startGathering(ctx, c, sink);
}

void Host::startGathering(const Context& ctx, const ClientPtr& client, const event::SinkPtr& sink) {
  if (!client->has_prompts() && !client->has_resources()) return;
  if (!client->claimGathering()) return;
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
  }
  // One task for each announced kind, so a slow or failing prompt listing does not hold up the
  // resources. The captures are copies because the tasks outlive this call.
  for (bool prompts : {true, false}) {
    if (prompts ? !client->has_prompts() : !client->has_resources()) continue;
    gathering_.Go([this, ctx, client, sink, prompts](const Context&) { gather(ctx, client, sink, prompts); });
  }
}

void Host::gather(const Context& ctx, const ClientPtr& client, const event::SinkPtr& sink, bool prompts) {
  const char* kind = prompts ? "prompt" : "resource";
  // One time limit covers both the start of the second connection and its listing.
  CancelableContext aux_ctx = WithTimeout(ctx, options_.auxiliary_timeout);
  auto aux = Client::Start(aux_ctx.ctx, aux_ctx.ctx, client->launch(), options_);
  if (!aux) {
    log::Warn(Sprintf("plugin: start auxiliary %s client failed", kind),
              {{"server", client->name()}, {"err", aux.error()}});
    aux_ctx.cancel();
    return;
  }
  size_t count = 0;
  Error failed;
  // A server removed while its listing ran keeps out of the lists.
  auto keep = [&](auto listed, auto& into) {
    if (!listed) {
      failed = listed.error();
      return;
    }
    count = listed->size();
    std::unique_lock lock(mu_);
    // Compares the client itself, not only its name: if the server was removed and another added
    // under the same name, the old listing is dropped.
    if (clientLocked(client->name()) == client) into.insert(into.end(), listed->begin(), listed->end());
  };
  if (prompts) {
    auto listed = listPrompts(aux_ctx.ctx, *aux);
    if (listed) {
      // The prompts were listed over the auxiliary client, which is closed below, so they are tied
      // to the host's own connection instead.
      for (Prompt& p : *listed) p.client = client;
    }
    keep(std::move(listed), prompts_);
  } else {
    keep(listResources(aux_ctx.ctx, **aux), resources_);
  }
  (*aux)->Close();
  aux_ctx.cancel();
  if (failed) {
    log::Warn(prompts ? "plugin: listPrompts failed" : "plugin: listResources failed",
              {{"server", client->name()}, {"err", failed}});
    return;
  }
  if (!sink) return;
  event::Event e;
  e.kind = event::Kind::kMCPSurfaceReady;
  e.text = Sprintf("%s: %s ready (%d items)", client->name(), prompts ? "prompts" : "resources", count);
  sink->Emit(e);
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

Result<std::string> Host::ReadResource(const Context& ctx, const std::string& server,
                                       const std::string& uri) {
  ClientPtr client;
  {
    std::shared_lock lock(mu_);
    client = clientLocked(server);
  }
  // The pointer taken under the lock keeps the client alive, so the read runs without mu_ and a
  // slow server does not block adds and removals.
  if (!client) return Fail(Errorf("no MCP server named %q", server));
  return readResource(ctx, *client, uri);
}

}  // namespace kestrune::plugin
