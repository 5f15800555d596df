// The contact page: fetches a challenge and shows its picture from the
// published image directory, checks the form against the service's limits,
// and sends it with the challenge's id and the digits typed.
//
// For site builders: the form's data-captcha-length attribute must equal the
// service's captcha_length; the limits below are the service's own, in UTF-8
// bytes as it counts them.
"use strict";

const form = document.getElementById("contact");
const image = document.getElementById("captcha-image");
const reloadButton = document.getElementById("captcha-reload");
const listenButton = document.getElementById("captcha-listen");
const player = document.getElementById("captcha-audio");
const sendButton = document.getElementById("send");
const statusLine = document.getElementById("status");
const pictureStatus = document.getElementById("picture-status");
const digitsField = form.elements.captchaDigits;

const digitsWanted = Number(form.dataset.captchaLength) || 6;
const audioOffered = "captchaAudio" in form.dataset;

// Field name: [fewest bytes, most bytes, what to ask for when empty].
const limits = {
  name: [1, 200, "Please enter your name."],
  email: [1, 200, "Please enter your e-mail address."],
  phone: [0, 200, ""],
  company: [0, 200, ""],
  message: [1, 10000, "Please enter your message."],
};

const texts = {
  sending: "Sending…",
  sent: "Thank you, your message has been sent.",
  mismatch: "The digits did not match. Please try the new picture.",
  mailFailed: "The message could not be sent, please try again later. " +
    "Your text is still here; type the digits of the new picture to send it again.",
  tooMany: "Too many tries in a short time. Please wait a minute, then send again.",
  serviceError: "Something went wrong on our side. Please try again later; " +
    "your text is still here.",
  unreachable: "The message could not be sent: the service cannot be reached. " +
    "Please check your connection and try again.",
  checkForm: "Please correct the marked fields.",
  pictureFailed: "No new picture could be loaded. Please press New picture to try again.",
  noPicture: "Please wait for the picture, or press New picture.",
  playing: "Playing the digits. Type them below; press Listen to hear them again.",
  audioFailed: "The digits could not be played. Please press Listen to try again.",
  audioExpired: "That picture had expired; here is a new one. Press Listen to hear it.",
};

const encoder = new TextEncoder();
let captchaId = "";
let sending = false;

// The line next to the picture: a problem unless `kind` says "note".
function sayAtPicture(text, kind) {
  pictureStatus.textContent = text;
  pictureStatus.className = "picture-status" + (kind ? " " + kind : "");
}

function say(text, kind) {
  statusLine.textContent = text;
  statusLine.className = kind || "";
}

function markField(name, problem) {
  const field = form.elements[name];
  document.getElementById(name + "-error").textContent = problem;
  if (problem) field.setAttribute("aria-invalid", "true");
  else field.removeAttribute("aria-invalid");
}

function problemOf(name, value) {
  if (name === "captchaDigits") {
    const pattern = new RegExp("^[0-9]{" + digitsWanted + "}$");
    return pattern.test(value) ? "" : "Please type the " + digitsWanted + " digits of the picture.";
  }
  const [fewest, most, emptyText] = limits[name];
  const bytes = encoder.encode(value).length;
  if (bytes < fewest) return emptyText;
  if (bytes > most) {
    return "Please shorten this to " + most + " bytes or fewer: it has " + bytes +
      " (letters beyond A to Z take 2 to 4 bytes each).";
  }
  return "";
}

// Marks every field at fault and returns the first of them, or null.
function checkForm() {
  let first = null;
  for (const name of [...Object.keys(limits), "captchaDigits"]) {
    const problem = problemOf(name, form.elements[name].value);
    markField(name, problem);
    if (problem && !first) first = form.elements[name];
  }
  return first;
}

function setBusy(busy) {
  sending = busy;
  sendButton.disabled = busy;
  reloadButton.disabled = busy;
  listenButton.disabled = busy;
}

// Asks for a challenge and shows its picture; the digits typed for the old
// one are cleared. Reports a failure next to the picture and returns false.
async function newChallenge() {
  sayAtPicture("");
  try {
    const answer = await fetch("/api/captcha/new", { method: "POST" });
    const body = await answer.json();
    if (!answer.ok || !body.success) throw new Error("no challenge");
    captchaId = body.id;
    image.src = "/captcha/" + encodeURIComponent(captchaId) + ".png";
    forgetSound();
    digitsField.value = "";
    markField("captchaDigits", "");
    return true;
  } catch {
    captchaId = "";
    image.removeAttribute("src");
    forgetSound();
    sayAtPicture(texts.pictureFailed);
    return false;
  }
}

// The sound belongs to one challenge: a new one starts without it.
function forgetSound() {
  player.pause();
  player.removeAttribute("src");
  player.hidden = true;
}

// Has the service speak the current challenge, then plays it. The sound
// stays in the player, whose own controls replay or pause it.
async function listen() {
  if (sending || !captchaId) return;
  sayAtPicture("");
  listenButton.disabled = true;
  let answer = null;
  try {
    answer = await fetch("/api/captcha/audio", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ captchaId }),
    });
  } catch {
    answer = null;
  }
  listenButton.disabled = sending;
  if (answer && answer.status === 418) {
    await newChallenge();
    sayAtPicture(texts.audioExpired, "note");
    return;
  }
  if (!answer || !answer.ok) {
    sayAtPicture(texts.audioFailed);
    return;
  }
  player.src = "/captcha/" + encodeURIComponent(captchaId) + ".wav";
  player.hidden = false;
  sayAtPicture(texts.playing, "note");
  try {
    await player.play();
  } catch {
    // Playing may be refused (no sound device, a browser rule); the
    // player's own button still works.
  }
}

async function post(fields) {
  try {
    return await fetch("/api/contact/send", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(fields),
    });
  } catch {
    return null;
  }
}

// What the answer means for the visitor, and whether it used the challenge
// up. A 400 after the page's own checks passed is a mail that failed.
function outcomeOf(answer) {
  if (!answer) return { text: texts.unreachable, kind: "problem", renew: false, focus: sendButton };
  switch (answer.status) {
    case 200: return { text: texts.sent, kind: "done", renew: true, focus: statusLine };
    case 418: return { text: texts.mismatch, kind: "problem", renew: true, focus: digitsField };
    case 400: return { text: texts.mailFailed, kind: "problem", renew: true, focus: digitsField };
    case 429: return { text: texts.tooMany, kind: "problem", renew: false, focus: sendButton };
    default: return { text: texts.serviceError, kind: "problem", renew: true, focus: sendButton };
  }
}

async function send(event) {
  event.preventDefault();
  if (sending) return;
  const atFault = checkForm();
  if (atFault) {
    say(texts.checkForm, "problem");
    atFault.focus();
    return;
  }
  if (!captchaId) {
    say(texts.noPicture, "problem");
    reloadButton.focus();
    return;
  }
  const fields = { captchaId };
  for (const name of [...Object.keys(limits), "captchaDigits"]) fields[name] = form.elements[name].value;
  setBusy(true);
  say(texts.sending);
  const answer = await post(fields);
  const outcome = outcomeOf(answer);
  if (answer && answer.status === 200) form.reset();
  if (outcome.renew) await newChallenge();
  setBusy(false);
  say(outcome.text, outcome.kind);
  outcome.focus.focus();
}

reloadButton.addEventListener("click", async () => {
  if (!sending) await newChallenge();
});
listenButton.addEventListener("click", listen);
player.addEventListener("error", () => {
  if (player.getAttribute("src")) sayAtPicture(texts.audioFailed);
});
image.addEventListener("error", () => {
  if (image.getAttribute("src")) sayAtPicture(texts.pictureFailed);
});
// A field's mark goes as soon as its text is acceptable.
form.addEventListener("input", (event) => {
  const name = event.target.name;
  if (event.target.getAttribute("aria-invalid") && (name in limits || name === "captchaDigits")) {
    if (!problemOf(name, event.target.value)) markField(name, "");
  }
});
form.addEventListener("submit", send);
form.hidden = false;
listenButton.hidden = !audioOffered;
document.getElementById("captcha-listen-hint").hidden = !audioOffered;
document.getElementById("captchaDigits-hint").textContent =
  "Type the " + digitsWanted + " digits you see in the picture.";
newChallenge();
