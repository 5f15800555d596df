// The contact form's drop-in. Served from the site beside the pictures, it
// turns the page's <form data-contact-form>, holding fields named name,
// email, phone, company and message and a submit button, into the working
// form: it adds the picture with New picture (and Listen, when the service
// speaks its challenges), the digit field, a note under each field, a count
// of the characters left in the message and a status line, checks the form
// against the service's limits and sends it with the challenge's id.
//
// The form's data-captcha-length attribute (default 6) must equal the
// service's captcha_length. Texts follow the page's lang attribute: one
// table per language below, English where the page's language has none.
(() => {
  "use strict";

  // Every text a visitor may see, one table per language; each holds the
  // same keys as English. Functions take the number they speak of.
  const texts = {
    en: {
      legend: "Are you a person?",
      pictureAlt: "Picture of the digits to type below",
      reload: "New picture",
      listen: "Listen",
      listenHint: "Listen plays the same digits, spoken, over some background noise.",
      digitsLabel: "Digits in the picture",
      digitsHint: (n) => "Type the " + n + " digits you see in the picture.",
      digitsWrong: (n) => "Please type the " + n + " digits of the picture.",
      nameEmpty: "Please enter your name.",
      emailEmpty: "Please enter your e-mail address.",
      emailForm: "Please enter an e-mail address such as name@example.com.",
      messageEmpty: "Please enter your message.",
      tooLong: (n) => "Please shorten this by " + n + (n === 1 ? " character." : " characters."),
      left: (n) => n + (n === 1 ? " character left" : " characters left"),
      over: (n) => n + (n === 1 ? " character too many" : " characters too many"),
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
      pictureTooMany: "Too many new pictures in a short time. " +
        "Please wait a minute, then press New picture.",
      noPicture: "Please wait for the picture, or press New picture.",
      nextPicture: "A new picture appears as soon as you start another message.",
      playing: "Playing the digits. Type them below; press Listen to hear them again.",
      audioFailed: "The digits could not be played. Please press Listen to try again.",
      audioTooMany: "Too many tries in a short time. Please wait a minute, then press Listen.",
      audioExpired: "That picture had expired; here is a new one. Press Listen to hear it.",
      audioGone: "The digits cannot be played on this site; please type those of the picture.",
    },
    de: {
      legend: "Sind Sie ein Mensch?",
      pictureAlt: "Bild der Ziffern, die unten einzugeben sind",
      reload: "Neues Bild",
      listen: "Anhören",
      listenHint: "„Anhören“ spielt dieselben Ziffern gesprochen ab, mit etwas Rauschen " +
        "im Hintergrund.",
      digitsLabel: "Ziffern im Bild",
      digitsHint: (n) => "Geben Sie die " + n + " Ziffern ein, die Sie im Bild sehen.",
      digitsWrong: (n) => "Bitte geben Sie die " + n + " Ziffern des Bildes ein.",
      nameEmpty: "Bitte geben Sie Ihren Namen ein.",
      emailEmpty: "Bitte geben Sie Ihre E-Mail-Adresse ein.",
      emailForm: "Bitte geben Sie eine E-Mail-Adresse wie name@example.com ein.",
      messageEmpty: "Bitte geben Sie Ihre Nachricht ein.",
      tooLong: (n) => "Bitte kürzen Sie den Text um " + n + " Zeichen.",
      left: (n) => "Noch " + n + " Zeichen",
      over: (n) => n + " Zeichen zu viel",
      sending: "Wird gesendet …",
      sent: "Vielen Dank, Ihre Nachricht wurde gesendet.",
      mismatch: "Die Ziffern stimmten nicht. Bitte versuchen Sie es mit dem neuen Bild.",
      mailFailed: "Die Nachricht konnte nicht gesendet werden, bitte versuchen Sie es " +
        "später noch einmal. Ihr Text ist noch da; geben Sie die Ziffern des neuen Bildes " +
        "ein, um ihn erneut zu senden.",
      tooMany: "Zu viele Versuche in kurzer Zeit. Bitte warten Sie eine Minute und " +
        "senden Sie dann erneut.",
      serviceError: "Bei uns ist etwas schiefgegangen. Bitte versuchen Sie es später " +
        "noch einmal; Ihr Text ist noch da.",
      unreachable: "Die Nachricht konnte nicht gesendet werden: Der Dienst ist nicht " +
        "erreichbar. Bitte prüfen Sie Ihre Verbindung und versuchen Sie es erneut.",
      checkForm: "Bitte korrigieren Sie die markierten Felder.",
      pictureFailed: "Es konnte kein neues Bild geladen werden. Bitte drücken Sie " +
        "„Neues Bild“, um es erneut zu versuchen.",
      pictureTooMany: "Zu viele neue Bilder in kurzer Zeit. Bitte warten Sie eine Minute " +
        "und drücken Sie dann „Neues Bild“.",
      noPicture: "Bitte warten Sie auf das Bild, oder drücken Sie „Neues Bild“.",
      nextPicture: "Ein neues Bild erscheint, sobald Sie eine weitere Nachricht beginnen.",
      playing: "Die Ziffern werden abgespielt. Geben Sie sie unten ein; drücken Sie " +
        "„Anhören“, um sie noch einmal zu hören.",
      audioFailed: "Die Ziffern konnten nicht abgespielt werden. Bitte drücken Sie " +
        "„Anhören“, um es erneut zu versuchen.",
      audioTooMany: "Zu viele Versuche in kurzer Zeit. Bitte warten Sie eine Minute und " +
        "drücken Sie dann „Anhören“.",
      audioExpired: "Das Bild war abgelaufen; hier ist ein neues. Drücken Sie „Anhören“, " +
        "um es zu hören.",
      audioGone: "Die Ziffern können auf dieser Seite nicht abgespielt werden; bitte " +
        "geben Sie die des Bildes ein.",
    },
  };

  // The service's own limits, in UTF-8 bytes as it counts them: field name:
  // [fewest bytes, most bytes, the text's key when empty].
  const limits = {
    name: [1, 200, "nameEmpty"],
    email: [1, 200, "emailEmpty"],
    phone: [0, 200, ""],
    company: [0, 200, ""],
    message: [1, 10000, "messageEmpty"],
  };
  const fieldNames = Object.keys(limits);

  // Where the service and the published pictures are, on the page's site.
  const api = "/api/";
  const pictures = "/captcha/";
  // The proof of work's Web Worker, served beside this script.
  const workScript = new URL("work.js", document.currentScript ? document.currentScript.src :
    location.href).href;

  // Solves a challenge's work ({salt, bits}) off the page's thread; the
  // promise gives the solution's text, or "" when no Worker could run.
  function solveWork(work) {
    return new Promise((resolve) => {
      let worker;
      try {
        worker = new Worker(workScript);
      } catch {
        resolve("");
        return;
      }
      worker.onmessage = (event) => {
        worker.terminate();
        resolve(String(event.data.solution));
      };
      worker.onerror = () => {
        worker.terminate();
        resolve("");
      };
      worker.postMessage({ salt: work.salt, bits: work.bits });
    });
  }

  // Whether the service speaks its challenges, known for this visit: asked
  // once a session, since each question counts against the proxy's limit.
  const audioKey = "contactd-audio";

  const encoder = new TextEncoder();

  // The page's language among the tables, by its primary subtag.
  function languageOf(form) {
    const tag = (form.closest("[lang]")?.lang || "en").toLowerCase().split("-")[0];
    return tag in texts ? tag : "en";
  }

  function element(tag, attributes, ...children) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (value === true) e.setAttribute(name, "");
      else if (value !== false) e.setAttribute(name, value);
    }
    e.append(...children);
    return e;
  }

  function describeBy(field, id) {
    const list = (field.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean);
    if (!list.includes(id)) field.setAttribute("aria-describedby", [...list, id].join(" "));
  }

  // The element to place notes after: the field, or the label around it.
  function anchorOf(field) {
    const label = field.closest("label");
    return label && field.form.contains(label) ? label : field;
  }

  // The visible text naming `field`, to follow the page's mark of required
  // fields ("Name *") in the fields the drop-in adds.
  function labelText(field) {
    return [...(field.labels || [])].map((l) => l.textContent).join(" ").trim();
  }

  // The text's length in characters beyond what `most` bytes hold, counted
  // from its end: what the visitor has to delete.
  function charactersOver(value, most) {
    let bytes = encoder.encode(value).length;
    const characters = [...value];
    let over = 0;
    while (bytes > most) {
      bytes -= encoder.encode(characters.pop()).length;
      over++;
    }
    return over;
  }

  // Digits as visitors type them, "123 456" or "123-456", as the service
  // takes them: blanks and dashes dropped, full-width digits made plain.
  function plainDigits(value) {
    return value
      .replace(/[\s\-\u2010-\u2015\u2212]/g, "")
      .replace(/[\uff10-\uff19]/g, (d) => String.fromCharCode(d.charCodeAt(0) - 0xff10 + 48));
  }

  // A text with one @ between a local part and a domain of at least two
  // labels, without blanks: the form of an address, not that it exists.
  function looksLikeAddress(value) {
    return /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(value);
  }

  class ContactForm {
    constructor(form) {
      this.form = form;
      this.language = languageOf(form);
      this.t = texts[this.language];
      this.digitsWanted = Number(form.dataset.captchaLength) || 6;
      this.challenge = null; // {id, ...extras} of the shown, unanswered challenge
      this.honeypot = null; // the field of data-honeypot, when the form has one
      this.pictureless = false; // challenges come without picture or digits
      this.sending = false;
      this.awaitingMessage = false; // after a send: a new challenge on the next input
      this.fields = {};
      for (const name of fieldNames) {
        const field = form.elements[name];
        if (field) this.fields[name] = field;
      }
      this.build();
      this.wire();
    }

    // Adds what the plain form lacks: notes, the count, the challenge's part
    // and the status line.
    build() {
      const form = this.form;
      form.noValidate = true; // the drop-in's own notes, not the browser's
      for (const [name, field] of Object.entries(this.fields)) {
        if (!field.id) field.id = document.getElementById(name) ? "contact-" + name : name;
        if (limits[name][0] > 0) field.required = true;
        this.noteFor(field);
      }
      if (this.fields.message) {
        const message = this.fields.message;
        this.count = element("p", { class: "hint count", id: message.id + "-count" });
        anchorOf(message).after(this.count);
        describeBy(message, this.count.id);
        this.showCount();
      }
      this.sendButton = form.querySelector("button[type=submit], button:not([type]), " +
                                           "input[type=submit]");
      if (this.sendButton && !this.sendButton.id && !document.getElementById("send")) {
        this.sendButton.id = "send";
      }
      this.status = element("p", { id: "status", role: "status", tabindex: "-1" });
      const mark = /\*\s*$/.test(labelText(this.fields.name || form)) ? " *" : "";
      const captcha = this.buildCaptcha(mark);
      let before = this.sendButton;
      while (before && before.parentElement !== form) before = before.parentElement;
      form.insertBefore(captcha, before);
      if (this.sendButton) this.sendButton.after(this.status);
      else form.append(this.status);
    }

    buildCaptcha(mark) {
      const t = this.t;
      this.image = element("img", { id: "captcha-image", alt: t.pictureAlt, hidden: true });
      this.reloadButton = element("button", { type: "button", id: "captcha-reload" }, t.reload);
      this.listenButton = element("button", {
        type: "button", id: "captcha-listen", hidden: true,
        "aria-describedby": "captcha-listen-hint",
      }, t.listen);
      this.listenHint = element("p", { class: "hint", id: "captcha-listen-hint", hidden: true },
                                t.listenHint);
      this.player = element("audio", { id: "captcha-audio", controls: true, hidden: true });
      this.pictureStatus = element("p", { class: "picture-status", id: "picture-status",
                                          role: "status" });
      this.digits = element("input", {
        id: "captchaDigits", name: "captchaDigits", inputmode: "numeric", autocomplete: "off",
        required: true, "aria-describedby": "captchaDigits-hint captchaDigits-error",
      });
      return element("fieldset", { class: "captcha" },
        element("legend", {}, t.legend),
        element("div", { class: "captcha-row" }, this.image,
                element("div", { class: "captcha-buttons" }, this.reloadButton,
                        this.listenButton)),
        this.listenHint, this.player, this.pictureStatus,
        element("div", { class: "field" },
                element("label", { for: "captchaDigits" }, t.digitsLabel + mark),
                element("p", { class: "hint", id: "captchaDigits-hint" },
                        t.digitsHint(this.digitsWanted)),
                this.digits,
                element("p", { class: "error", id: "captchaDigits-error" })));
    }

    // The note under a field, the page's own when it has one.
    noteFor(field) {
      const id = field.id + "-error";
      if (!document.getElementById(id)) {
        anchorOf(field).after(element("p", { class: "error", id }));
      }
      describeBy(field, id);
    }

    wire() {
      this.reloadButton.addEventListener("click", () => {
        if (!this.sending) this.newChallenge();
      });
      this.listenButton.addEventListener("click", () => this.play());
      this.player.addEventListener("error", () => {
        if (this.player.getAttribute("src")) this.sayAtPicture(this.t.audioFailed);
      });
      this.image.addEventListener("load", () => {
        if (this.image.getAttribute("src")) this.image.hidden = false;
      });
      this.image.addEventListener("error", () => {
        if (!this.image.getAttribute("src")) return;
        this.hidePicture();
        this.sayAtPicture(this.t.pictureFailed);
      });
      this.form.addEventListener("input", (event) => this.typed(event.target));
      this.form.addEventListener("submit", (event) => {
        event.preventDefault();
        this.send();
      });
    }

    // After any keystroke: the count, a mark that can go, and after a sent
    // form the challenge for the next message.
    typed(field) {
      if (field === this.fields.message) this.showCount();
      const name = field.name;
      if (field.getAttribute("aria-invalid") && (name in this.fields || field === this.digits)) {
        if (!this.problemOf(field)) this.mark(field, "");
      }
      if (this.awaitingMessage && field !== this.digits && !this.sending) this.newChallenge();
    }

    showCount() {
      const value = this.fields.message.value;
      const most = limits.message[1];
      const over = charactersOver(value, most);
      // Left: what plain letters still fit; each letter beyond A to Z takes
      // more, so the count falls by more than one for it.
      this.count.textContent = over ?
        this.t.over(over) : this.t.left(most - encoder.encode(value).length);
      this.count.classList.toggle("over", over > 0);
    }

    sayAtPicture(text, kind) {
      this.pictureStatus.textContent = text;
      this.pictureStatus.className = "picture-status" + (kind ? " " + kind : "");
    }

    say(text, kind) {
      this.status.textContent = text;
      this.status.className = kind || "";
    }

    mark(field, problem) {
      document.getElementById(field.id + "-error").textContent = problem;
      if (problem) field.setAttribute("aria-invalid", "true");
      else field.removeAttribute("aria-invalid");
    }

    problemOf(field) {
      const t = this.t;
      if (field === this.digits) {
        const pattern = new RegExp("^[0-9]{" + this.digitsWanted + "}$");
        return pattern.test(plainDigits(field.value)) ? "" : t.digitsWrong(this.digitsWanted);
      }
      const [fewest, most, emptyText] = limits[field.name];
      const value = field.value;
      if (encoder.encode(value).length < fewest) return t[emptyText];
      const over = charactersOver(value, most);
      if (over) return t.tooLong(over);
      if (field.name === "email" && !looksLikeAddress(value)) return t.emailForm;
      return "";
    }

    // Marks every field at fault and returns the first of them, or null.
    check() {
      let first = null;
      const digits = this.pictureless ? [] : [this.digits];
      for (const field of [...Object.values(this.fields), ...digits]) {
        const problem = this.problemOf(field);
        this.mark(field, problem);
        if (problem && !first) first = field;
      }
      return first;
    }

    setBusy(busy) {
      this.sending = busy;
      if (this.sendButton) this.sendButton.disabled = busy;
      this.reloadButton.disabled = busy;
      this.listenButton.disabled = busy;
    }

    hidePicture() {
      this.image.hidden = true;
      this.image.removeAttribute("src");
      this.forgetSound();
    }

    // What a challenge's answer brings: its id, and any member beside it
    // that the form's send carries back (see extraFields).
    // With a proof of work the Worker starts at once, so that it is done, or
    // nearly, by the time the visitor has typed the digits.
    takeChallenge(body) {
      this.challenge = { id: body.id };
      const work = body.work;
      if (work && typeof work.salt === "string" && Number.isInteger(work.bits)) {
        this.challenge.solution = solveWork(work);
        // The service's captcha_picture = false: the work is the whole answer.
        this.pictureless = work.picture === false;
      }
    }

    // The members the form sends beside the visitor's fields and the
    // challenge's id and digits: the work's solution, once found, the
    // honeypot's value (see addHoneypot) and the chosen topic.
    async extraFields() {
      const extra = {};
      if (this.challenge && this.challenge.solution) {
        extra.captchaWork = await this.challenge.solution;
      }
      if (this.honeypot) extra[this.honeypot.name] = this.honeypot.value;
      // A <select name="topic"> (the service's mail_topics) says who gets it.
      const topic = this.form.elements.namedItem("topic");
      if (topic && typeof topic.value === "string") extra.topic = topic.value;
      return extra;
    }

    // With data-honeypot="<key>" on the form (the service's
    // contact_honeypot_field), a field under that key that people never see
    // nor reach: moved off the screen, out of the tab order, hidden from
    // screen readers and from autofill. A bot that fills every field fills it.
    addHoneypot() {
      const key = this.form.dataset.honeypot;
      if (!key) return;
      const box = document.createElement("div");
      box.setAttribute("aria-hidden", "true");
      box.style.cssText = "position:absolute;left:-10000px;top:auto;width:1px;height:1px;" +
        "overflow:hidden";
      const field = document.createElement("input");
      field.type = "text";
      field.name = key;
      field.tabIndex = -1;
      field.autocomplete = "off";
      box.append(field);
      this.form.append(box);
      this.honeypot = field;
    }

    // Asks for a challenge and shows its picture; the digits typed for the
    // old one are cleared. On failure the open challenge, if any, stays
    // shown (nginx's 429 leaves it answerable) and the line at the picture
    // says why; returns whether a new one came.
    async newChallenge() {
      this.awaitingMessage = false;
      this.sayAtPicture("");
      let answer = null;
      try {
        answer = await fetch(api + "captcha/new", { method: "POST" });
        const body = answer.ok ? await answer.json() : null;
        if (!body || !body.success || typeof body.id !== "string") throw new Error("refused");
        this.takeChallenge(body);
      } catch {
        if (!this.challenge) this.hidePicture();
        const limited = answer && answer.status === 429;
        this.sayAtPicture(limited ? this.t.pictureTooMany : this.t.pictureFailed);
        return false;
      }
      this.forgetSound();
      if (this.pictureless) {
        this.digits.closest("fieldset").hidden = true;
        return true;
      }
      this.image.hidden = true; // until the new picture has loaded
      this.image.src = pictures + encodeURIComponent(this.challenge.id) + ".png";
      this.digits.value = "";
      this.mark(this.digits, "");
      return true;
    }

    // The sound belongs to one challenge: a new one starts without it.
    forgetSound() {
      this.player.pause();
      this.player.removeAttribute("src");
      this.player.hidden = true;
    }

    // Shows Listen when the service answers at its audio endpoint: a GET
    // there is refused with 405 when it exists and 404 when it does not.
    async offerAudio() {
      let offered = null;
      try {
        offered = sessionStorage.getItem(audioKey);
      } catch {
        offered = null; // storage refused: ask every time
      }
      if (offered === null) {
        try {
          const answer = await fetch(api + "captcha/audio", { method: "GET", cache: "no-store" });
          if (answer.status !== 405 && answer.status !== 404) return;
          offered = answer.status === 405 ? "yes" : "no";
          sessionStorage.setItem(audioKey, offered);
        } catch {
          if (offered === null) return;
        }
      }
      this.showListen(offered === "yes");
    }

    showListen(shown) {
      this.listenButton.hidden = !shown;
      this.listenHint.hidden = !shown;
    }

    // Has the service speak the current challenge, then plays it. The sound
    // stays in the player, whose own controls replay or pause it.
    async play() {
      if (this.sending || !this.challenge) return;
      const id = this.challenge.id;
      this.sayAtPicture("");
      this.listenButton.disabled = true;
      const answer = await this.post("captcha/audio", { captchaId: id, lang: this.language });
      this.listenButton.disabled = this.sending;
      if (answer && answer.status === 418) {
        this.challenge = null;
        await this.newChallenge();
        this.sayAtPicture(this.t.audioExpired, "note");
        return;
      }
      if (answer && answer.status === 404) {
        try {
          sessionStorage.removeItem(audioKey);
        } catch {
          // nothing kept, nothing to forget
        }
        this.showListen(false);
        this.sayAtPicture(this.t.audioGone);
        this.digits.focus();
        return;
      }
      if (!answer || !answer.ok) {
        const limited = answer && answer.status === 429;
        this.sayAtPicture(limited ? this.t.audioTooMany : this.t.audioFailed);
        return;
      }
      this.player.src = pictures + encodeURIComponent(id) + ".wav";
      this.player.hidden = false;
      this.sayAtPicture(this.t.playing, "note");
      try {
        await this.player.play();
      } catch {
        // Playing may be refused (no sound device, a browser rule); the
        // player's own button still works.
      }
    }

    async post(path, body) {
      try {
        return await fetch(api + path, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
      } catch {
        return null;
      }
    }

    // What the answer means for the visitor, and whether it used the
    // challenge up. A 400 after the page's own checks passed is a mail that
    // failed.
    outcomeOf(answer) {
      const t = this.t;
      const send = this.sendButton || this.status;
      if (!answer) return { text: t.unreachable, kind: "problem", renew: false, focus: send };
      switch (answer.status) {
        case 200: return { text: t.sent, kind: "done", renew: false, focus: this.status };
        case 418: return { text: t.mismatch, kind: "problem", renew: true, focus: this.digits };
        case 400: return { text: t.mailFailed, kind: "problem", renew: true, focus: this.digits };
        case 429: return { text: t.tooMany, kind: "problem", renew: false, focus: send };
        default: return { text: t.serviceError, kind: "problem", renew: true, focus: send };
      }
    }

    async send() {
      if (this.sending) return;
      const atFault = this.check();
      if (atFault) {
        this.say(this.t.checkForm, "problem");
        atFault.focus();
        return;
      }
      if (!this.challenge) {
        this.say(this.t.noPicture, "problem");
        this.reloadButton.focus();
        return;
      }
      this.setBusy(true);
      this.say(this.t.sending);
      const fields = { ...(await this.extraFields()), captchaId: this.challenge.id };
      for (const [name, field] of Object.entries(this.fields)) fields[name] = field.value;
      if (!this.pictureless) fields.captchaDigits = plainDigits(this.digits.value);
      const answer = await this.post("contact/send", fields);
      const outcome = this.outcomeOf(answer);
      if (answer && answer.status === 200) this.sent();
      if (outcome.renew) {
        this.challenge = null;
        await this.newChallenge();
      }
      this.setBusy(false);
      this.say(outcome.text, outcome.kind);
      outcome.focus.focus();
    }

    // The challenge is used up: the next is drawn only when the visitor
    // starts another message, so a visitor who leaves costs no picture.
    sent() {
      this.form.reset();
      if (this.fields.message) this.showCount();
      this.challenge = null;
      this.hidePicture();
      this.sayAtPicture(this.t.nextPicture, "note");
      this.awaitingMessage = true;
    }

    start() {
      this.addHoneypot();
      this.form.hidden = false;
      this.offerAudio();
      this.newChallenge();
    }
  }

  function start() {
    const form = document.querySelector("form[data-contact-form]");
    if (form) new ContactForm(form).start();
  }

  // Read by the page's tests, and by a site that adds its language before
  // the page has loaded.
  window.contactForm = { texts };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
