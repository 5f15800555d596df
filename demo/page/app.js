// The contact page: fetches a challenge, shows its picture from the published
// image directory, and sends the form with the challenge's id and the digits.
"use strict";

const form = document.getElementById("contact");
const image = document.getElementById("captcha-image");
const statusLine = document.getElementById("status");
let captchaId = "";

const messages = {
  200: "Thank you, your message has been sent.",
  400: "Please check the form: a field is empty or too long, or the mail could not be sent.",
  418: "The digits did not match. Please try the new picture.",
};

async function newChallenge() {
  const answer = await fetch("/api/captcha/new", { method: "POST" });
  const body = await answer.json();
  if (!answer.ok || !body.success) throw new Error("no challenge");
  captchaId = body.id;
  image.src = "/captcha/" + captchaId + ".png";
  form.elements.captchaDigits.value = "";
}

async function send(event) {
  event.preventDefault();
  const fields = Object.fromEntries(new FormData(form));
  fields.captchaId = captchaId;
  statusLine.textContent = "Sending…";
  const answer = await fetch("/api/contact/send", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(fields),
  });
  statusLine.textContent = messages[answer.status] || "Something went wrong (" + answer.status + ").";
  if (answer.status === 200) form.reset();
  // A challenge is answered once, right or wrong; a bad form leaves it usable.
  if (answer.status !== 400) await newChallenge();
}

document.getElementById("captcha-reload").addEventListener("click", () => newChallenge());
form.addEventListener("submit", (event) => send(event).catch(() => {
  statusLine.textContent = "The service cannot be reached.";
}));
newChallenge().catch(() => { statusLine.textContent = "The service cannot be reached."; });
