// The composer's microphone: the first click records speech through the web view's
// media API, the second stops it; the recording goes to the back end as a data URL
// and its transcript into the message box. Shown only while a configured provider
// can transcribe and the web view can record.
import { call } from "../api/client";
import { button, readAsDataURL } from "./dom";
import { reportFailure, showNotice } from "./notices";
import { ReadsInOrder } from "./reads_in_order";
import { t, tf } from "./settings/words";

// A forgotten recording stops by itself long before it nears the back end's limit.
const LONGEST_MS = 5 * 60 * 1000;
const LABEL = "Dictate";
// The button face in the interface's language, looked up when it is drawn.
const face = (label: string) => (label === LABEL ? t(LABEL) : label);

type State = "idle" | "starting" | "recording" | "transcribing";

function canRecord(): boolean {
  return !!navigator.mediaDevices?.getUserMedia && typeof MediaRecorder !== "undefined";
}

export class VoiceButton {
  readonly el = button(face(LABEL), () => this.toggle(), { class: "mic", title: t("Dictate a message") });
  private state: State = "idle";
  private recorder: MediaRecorder | null = null;
  private ticker = 0;
  private limit = 0;
  private reads = new ReadsInOrder();

  constructor(private put: (text: string) => void) {
    this.el.hidden = true;
    this.el.dataset.state = this.state;
  }

  // Asks the back end again whether a provider transcribes (the configuration may
  // have changed); a recording under way keeps its button. Each tab's readiness asks
  // again, so an answer asked before the one drawn (from before a provider was added,
  // say) is dropped.
  refresh(): void {
    if (!canRecord()) return;
    const read = this.reads.ask();
    call("VoiceInputCapabilities").then(
      (c) => {
        if (!this.reads.take(read)) return;
        this.el.dataset.offered = String(c.transcriptionConfigured);
        if (this.state === "idle") this.el.hidden = !c.transcriptionConfigured;
        if (c.transcriptionConfigured) this.el.title = tf("Dictate a message ({service})", { service: `${c.provider ?? ""} ${c.model ?? ""}`.trim() });
      },
      () => {
        if (!this.reads.take(read)) return;
        this.el.dataset.offered = "false";
        if (this.state === "idle") this.el.hidden = true;
      },
    );
  }

  private set(state: State, label = LABEL): void {
    this.state = state;
    this.el.dataset.state = state;
    this.el.textContent = face(label);
    this.el.classList.toggle("recording", state === "recording");
    this.el.disabled = state === "starting" || state === "transcribing";
  }

  private toggle(): void {
    if (this.state === "idle") this.start();
    else if (this.state === "recording") this.recorder?.stop();
  }

  private async start(): Promise<void> {
    this.set("starting", "…");
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (err) {
      this.set("idle");
      const refused = err instanceof DOMException && err.name === "NotAllowedError";
      showNotice(() => refused ? t("The microphone may not be used: dictation needs its permission.") : tf("The microphone cannot record: {reason}", { reason: String(err) }), "warn");
      return;
    }
    const recorder = new MediaRecorder(stream);
    const chunks: Blob[] = [];
    recorder.ondataavailable = (e) => e.data.size > 0 && chunks.push(e.data);
    recorder.onstop = () => {
      stream.getTracks().forEach((t) => t.stop());
      clearInterval(this.ticker);
      clearTimeout(this.limit);
      this.recorder = null;
      this.send(new Blob(chunks, { type: recorder.mimeType || chunks[0]?.type || "audio/webm" }));
    };
    this.recorder = recorder;
    recorder.start();
    const began = Date.now();
    const tick = () => {
      const s = Math.floor((Date.now() - began) / 1000);
      this.set("recording", `● ${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`);
    };
    tick();
    this.el.title = t("Stop and transcribe");
    this.ticker = window.setInterval(tick, 250);
    this.limit = window.setTimeout(() => recorder.stop(), LONGEST_MS);
  }

  private async send(recording: Blob): Promise<void> {
    if (recording.size === 0) {
      this.set("idle");
      showNotice(() => t("Nothing was recorded."), "warn");
      return;
    }
    this.set("transcribing", t("Transcribing…"));
    try {
      const dataUrl = await readAsDataURL(recording, t("the recording"));
      const r = await call("TranscribeVoiceInput", { dataUrl, mimeType: recording.type, locale: navigator.language });
      if (r.text) this.put(r.text);
      else showNotice(() => t("The recording held no words."));
    } catch (err) {
      reportFailure("Transcribing the recording", err);
    } finally {
      this.set("idle");
      this.el.title = t("Dictate a message");
      this.refresh();
    }
  }
}
