// Enhancements for the success page: the copy button and the QR code. The
// page is complete without them, so both stay hidden until this script runs.
(function () {
  "use strict";

  const link = document.getElementById("short-link");
  if (!link) return;
  // The link's own href is the absolute address the QR code and copy use.
  const address = link.getAttribute("href");

  const copyButton = document.getElementById("copy");
  const status = document.getElementById("copy-status");
  if (copyButton && status) {
    copyButton.hidden = false;
    let resetTimer = 0;
    const Report = (text) => {
      status.textContent = text;
      clearTimeout(resetTimer);
      resetTimer = setTimeout(() => {
        status.textContent = "";
      }, 4000);
    };
    // Pages served over plain http on another host have no Clipboard API, so
    // fall back to selecting a hidden field and the old copy command.
    const FallbackCopy = () => {
      const field = document.createElement("textarea");
      field.value = address;
      field.setAttribute("readonly", "");
      field.className = "offscreen";
      document.body.appendChild(field);
      field.select();
      let ok = false;
      try {
        ok = document.execCommand("copy");
      } catch (e) {
        ok = false;
      }
      field.remove();
      return ok;
    };
    copyButton.addEventListener("click", async () => {
      let ok = false;
      if (navigator.clipboard && window.isSecureContext) {
        try {
          await navigator.clipboard.writeText(address);
          ok = true;
        } catch (e) {
          ok = FallbackCopy();
        }
      } else {
        ok = FallbackCopy();
      }
      Report(ok ? "Copied to the clipboard." : "Could not copy: select the link and copy it by hand.");
    });
  }

  const figure = document.getElementById("qr");
  const holder = document.getElementById("qr-code");
  if (figure && holder && window.ShortenerQr) {
    const symbol = window.ShortenerQr.encode(address);
    if (symbol) {
      holder.replaceChildren(window.ShortenerQr.toSvg(document, symbol, "QR code for " + address));
      figure.hidden = false;
    }
  }
})();
