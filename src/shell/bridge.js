// The bridge the shell places into the page at document start, before the page's own
// scripts run: window.__KV__ with invoke, Channel and deliver. The handler is captured
// first, so a page script that replaces window.webkit cannot intercept calls. Replies
// are envelopes (shell/replies.hpp). Channel numbers are announced to the shell, which
// accepts only announced ones.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.kv;
  const send = (message) => handler.postMessage(JSON.stringify(message));
  const channels = new Map();
  let lastChannel = 0;

  class Channel {
    constructor() {
      this.id = ++lastChannel;
      this.onmessage = null;
      channels.set(this.id, this);
      send({ channel: this.id }).catch(() => {});
    }
    toJSON() {
      return "__CHANNEL__:" + this.id;
    }
  }

  const unwrap = (reply) => {
    const answer = JSON.parse(reply);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const transportFailure = (failure) => {
    throw String(failure && failure.message ? failure.message : failure);
  };

  const bridge = {
    invoke(command, args) {
      let message;
      try {
        message = { command: String(command), args: args === undefined ? {} : args };
        return send(message).then(unwrap, transportFailure);
      } catch (failure) {
        return Promise.reject(String(failure && failure.message ? failure.message : failure));
      }
    },
    Channel,
    deliver(id, messages) {
      const channel = channels.get(id);
      if (!channel) return;
      for (const message of messages) {
        if (typeof channel.onmessage !== "function") return;
        try {
          channel.onmessage(message);
        } catch (failure) {
          // One failing handler must not swallow the messages after it.
          setTimeout(() => {
            throw failure;
          });
        }
      }
    },
  };

  Object.defineProperty(window, "__KV__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
