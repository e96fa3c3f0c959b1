// Image-generation models: one request to the images endpoint, answered by the
// generated image as a single chunk.
#include "base/hash.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "netclient/url.h"
#include "provider/openai/client.h"
#include "provider/openai/stream_internal.h"
#include "provider/openai/wire.h"
#include "provider/retry.h"

namespace kestrune::provider::openai {

namespace {

// The cap covers the whole JSON body, not just the picture. Base64 spends 4 characters on 3 bytes,
// so an accepted image is at most about 12 MiB once decoded.
constexpr size_t kMaxImageResponse = 16u << 20;

// Data shorter than sig is simply no match: substr clamps the length, and starting at 0 it cannot
// throw.
bool HasPrefixBytes(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

}  // namespace

namespace detail {

// The image types of the WHATWG MIME sniffing table that a chat can show; "" for
// anything else.
std::string SniffImageType(std::string_view data) {
  using namespace std::string_view_literals;
  if (HasPrefixBytes(data, "GIF87a") || HasPrefixBytes(data, "GIF89a")) return "image/gif";
  if (HasPrefixBytes(data, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (HasPrefixBytes(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The size check has to come first, because substr(8, 6) throws when data is shorter than 8
  // bytes. Bytes 4 to 7 hold the RIFF length and are skipped; a WAVE file, which also starts with
  // RIFF, fails at offset 8.
  if (data.size() >= 14 && HasPrefixBytes(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace detail

// Failures surface in two ways. A missing prompt or a failed send comes back as the Result, before
// there is a stream; once the response has arrived, trouble with its body reaches the reader as an
// error chunk.
Result<ChunkStream> Client::streamImageGeneration(const Context& ctx, const Request& request) {
  std::string prompt(strings::TrimSpace(request.prompt));
  if (prompt.empty()) {
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
      if (it->role == kRoleUser) {
        prompt = std::string(strings::TrimSpace(it->content));
        // The search ends at the newest user message even when its text is blank. Falling back to
        // an older one would draw a picture for a request the user has already moved on from.
        break;
      }
    }
  }
  if (prompt.empty()) return Fail(Errorf("%s: image generation prompt is empty", name_));
  std::string body = "{";
  bool first = true;
  wire::AppendKey(body, "model", first);
  wire::AppendString(body, model_);
  wire::AppendKey(body, "prompt", first);
  wire::AppendString(body, prompt);
  wire::AppendKey(body, "n", first);
  body += "1}";

  // The builder reads the client's address, key and headers when it runs, so it holds a shared_ptr
  // to keep them alive. shared_from_this needs the client to be owned by a shared_ptr already, as
  // NewClient's result is.
  auto self = std::static_pointer_cast<const Client>(shared_from_this());
  RequestBuilder build = [self, body = std::move(body)](const Context&) -> Result<netclient::Request> {
    netclient::Request req;
    req.method = "POST";
    req.url = self->base_url_ + "/images/generations";
    if (auto u = netclient::ParseURL(req.url); !u) return Fail(u.error());
    // Copied rather than moved, so the builder can be called again for another attempt with the
    // same body.
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json");
    applyAPIKeyHeader(req.headers, self->base_url_, self->currentAPIKey());
    applyCustomHeaders(req.headers, self->headers_);
    return req;
  };
  auto resp = SendWithRetry(ctx, *http_, build, name_, key_env_, key_source_, !currentAPIKey().empty(),
                            authed_.load());
  if (!resp) return Fail(resp.error());
  // Set before the body is read, so an answer that later fails to decode still marks the key as
  // accepted.
  authed_.store(true);

  auto response = std::make_shared<netclient::Response>(std::move(*resp));
  // The producer captures this copy and the response, and no pointer to the client, so the stream
  // may outlive the client.
  std::string name = name_;
  return wire::StartProducer(
      ctx,
      [response, name](const Context& c, Channel<Chunk>& ch) {
        // This empties the shared response, so the producer body can run only once.
        netclient::Response r = std::move(*response);
        // The body was requested under the caller's context; the producer's own ends
        // too when the reader drops the stream, and must not wait for the rest.
        DoneRegistration on_done = c.OnDone(r.Closer());
        auto fail = [&](Error err) {
          r.Close();
          Chunk chunk;
          chunk.type = ChunkType::kError;
          chunk.err = std::move(err);
          wire::SendChunk(c, ch, std::move(chunk));
        };
        // The extra byte tells a full body from an oversized one: 16,777,216 bytes pass, and
        // 16,777,217 are read and then refused. Reading only up to the cap would cut a longer body
        // without notice.
        auto data = r.ReadAll(kMaxImageResponse + 1);
        if (!data) return fail(Errorf("%s: read image response: %w", name, data.error()));
        if (data->size() > kMaxImageResponse) return fail(Errorf("%s: image response is too large", name));
        r.Close();
        auto parsed = ParseJson(*data);
        if (!parsed)
          return fail(Errorf("%s: decode image response: %w", name, wire::SafeJsonError(parsed.error())));
        Json items, usage;
        Error err;
        if (!parsed->is_object()) {
          err = json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(*parsed), "",
                                     "openai.imageGenerationResponse", json::KindOf(*parsed),
                                     json::ValueKind::kObject);
        } else {
          // The first error stops the later steps. A null "data" is no type error here; it leaves
          // b64 empty and ends as missing image data.
          err = GetValue(*parsed, "data", &items);
          if (!err) err = GetValue(*parsed, "usage", &usage);
          if (!err && !items.is_null()) err = ExpectType(items, Json::value_t::array, "data");
        }
        std::string b64, revised;
        // Only the first element counts, in line with the "n" of 1 in the request.
        if (!err && items.is_array() && !items.empty()) {
          if (!items[0].is_object()) {
            err = ExpectType(items[0], Json::value_t::object, "data");
          } else {
            err = GetString(items[0], "b64_json", &b64);
            if (!err) err = GetString(items[0], "revised_prompt", &revised);
          }
        }
        int64_t in = 0, out = 0, total = 0;
        if (!err && usage.is_object()) {
          // All three reads run while the list is built; the loop then keeps the first error in
          // list order. Such an error fails the whole answer, image included, while a usage that
          // is not an object is passed over.
          for (Error e : {GetInt(usage, "input_tokens", &in), GetInt(usage, "output_tokens", &out),
                          GetInt(usage, "total_tokens", &total)}) {
            if (e && !err) err = e;
          }
        }
        if (err) return fail(Errorf("%s: decode image response: %w", name, err));
        if (strings::TrimSpace(b64).empty())
          return fail(Errorf("%s: image response did not contain image data", name));
        auto bytes = Base64StdDecode(b64);
        if (!bytes) return fail(Errorf("%s: decode generated image: %w", name, bytes.error()));
        std::string media = detail::SniffImageType(*bytes);
        if (media.empty()) return fail(Errorf("%s: image response returned unsupported data", name));

        Chunk image;
        image.type = ChunkType::kImage;
        image.image = GeneratedImage{std::move(media), std::move(*bytes), std::move(revised)};
        // The reader gets the image, then usage if there was any, then done. A false SendChunk
        // ends the producer at once, with no further chunk.
        if (!wire::SendChunk(c, ch, std::move(image))) return;
        if (usage.is_object()) {
          Chunk u;
          u.type = ChunkType::kUsage;
          u.usage.emplace();
          u.usage->prompt_tokens = in;
          u.usage->completion_tokens = out;
          u.usage->total_tokens = total;
          if (!wire::SendChunk(c, ch, std::move(u))) return;
        }
        Chunk done;
        done.type = ChunkType::kDone;
        wire::SendChunk(c, ch, std::move(done));
      },
      3);
}

}  // namespace kestrune::provider::openai
