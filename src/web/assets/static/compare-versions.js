// The comparison page: asks for the diff of the two versions and draws it
// side by side. Binary files get a git-style header line of their own, so
// they show in the file list even without text changes. Panels are shown
// and hidden by their hidden attribute, which wins over the display class
// a panel has of its own (flex, grid); the "hidden" class would not.
(function () {
  "use strict";
  var page = document.getElementById("compare-versions");
  if (!page) return;
  var loading = document.getElementById("diff-loading");
  var loadingText = document.getElementById("diff-loading-text");
  var failure = document.getElementById("diff-error");
  var stats = document.getElementById("diff-stats");
  var empty = document.getElementById("diff-empty");
  var output = document.getElementById("diff-output");
  var notes = document.getElementById("diff-notes");
  var fromVersion = document.getElementById("from-version").textContent;
  var toVersion = document.getElementById("to-version").textContent;
  var packageName = document.getElementById("package-link").textContent;

  // The server compares only a few pairs at once and answers the others
  // "busy" with the seconds to wait (Retry-After). The page asks again after
  // that wait, a few times, so a comparison opened while others run still
  // ends drawn; the wait is kept within reason whatever the header says.
  var busyRetries = 5;
  var busyWaitDefault = 5;
  var busyWaitLongest = 60;

  // Counts as people read them: 62,914,560 rather than 62914560.
  var counts = new Intl.NumberFormat("en-US");
  function formatCount(n) {
    return counts.format(n || 0);
  }

  // A figure in its card: a narrow card may wrap a long one after a
  // separator (34,603,<wbr>008) rather than let it run past its border.
  function showFigure(id, n) {
    var el = document.getElementById(id);
    el.textContent = "";
    formatCount(n).split(",").forEach(function (part, i) {
      if (i > 0) el.append(",", document.createElement("wbr"));
      el.append(part);
    });
  }

  // The failure panel holds a sentence and, below it, the way back to the
  // package page.
  function fail(sentence) {
    loading.hidden = true;
    document.getElementById("diff-error-text").textContent = sentence;
    failure.hidden = false;
  }

  // The error reply of the compare endpoint, {code, message}; null for any
  // other body (a proxy's page, say).
  function apiError(body) {
    try {
      var err = JSON.parse(body);
      return err && typeof err.message === "string" ? err : null;
    } catch (e) {
      return null;
    }
  }

  // What went wrong, in a sentence about the versions this page names: the
  // endpoint's message is terse and speaks of "from" and "to" versions, and
  // its raw JSON is no answer for a person.
  function refusal(status, body) {
    var err = apiError(body);
    var message = err ? err.message : "";
    var of = " of " + packageName;
    switch (message) {
      case "from version not found or not cached":
        return "Version " + fromVersion + of + " is not found or not cached, so there is nothing to compare it with.";
      case "to version not found or not cached":
        return "Version " + toVersion + of + " is not found or not cached, so there is nothing to compare it with.";
      case "one or both versions not cached":
        return "The archive of version " + fromVersion + " or of version " + toVersion + of +
          " is not cached, so the two cannot be compared.";
    }
    if (message) return "The server could not compare these versions: " + message + ".";
    return "The server could not compare these versions (it answered with status " + status + ").";
  }

  function isBusy(resp, body) {
    var err = apiError(body);
    return resp.status === 503 && err !== null && err.code === "BUSY";
  }

  // Retry-After in seconds, or as an HTTP date; absent or unreadable, the
  // usual wait.
  function busyWait(resp) {
    var value = (resp.headers.get("Retry-After") || "").trim();
    var secs = /^\d+$/.test(value) ? parseInt(value, 10) : (Date.parse(value) - Date.now()) / 1000;
    if (!isFinite(secs)) secs = busyWaitDefault;
    return Math.min(Math.max(Math.ceil(secs), 1), busyWaitLongest);
  }

  // A path is one line of the unified text: a name holding CR or LF would
  // otherwise start lines of its own, such as a header of a file that is
  // not there. The server drops them from its own headers the same way.
  function oneLine(path) {
    return String(path).replace(/[\r\n]/g, "");
  }

  // One unified diff text for the renderer. Every file opens with a
  // git-style header line: the renderer takes the "---" lines that follow a
  // git header as that file's own, so without one of its own a file after a
  // binary file would be drawn as part of it.
  function unifiedText(files) {
    var text = "";
    files.forEach(function (f) {
      var path = oneLine(f.path);
      text += "diff --git a/" + path + " b/" + path + "\n";
      if (f.type === "added") text += "new file mode 100644\n";
      if (f.type === "deleted") text += "deleted file mode 100644\n";
      if (f.diff) {
        text += f.diff + "\n";
      } else if (f.type === "deleted") {
        text += "--- a/" + path + "\n+++ /dev/null\n";
      } else if (f.type === "added" && !f.is_binary) {
        text += "--- /dev/null\n+++ b/" + path + "\n";
      }
      if (f.is_binary) {
        text += "Binary files a/" + path + " and b/" + path + " differ\n\n";
      }
    });
    return text;
  }

  // Says which files are not drawn as an exact diff: too many changes to
  // align line by line (one hunk from the first change to the last), or
  // text left out to keep the comparison within its size limit.
  function explain(files) {
    var approximate = files.filter(function (f) { return f.approximate; }).map(function (f) { return oneLine(f.path); });
    var truncated = files.filter(function (f) { return f.truncated; }).map(function (f) { return oneLine(f.path); });
    var lines = [];
    if (approximate.length) {
      lines.push("Approximate diff (too many changes to align line by line; counts are an upper bound): " + approximate.join(", "));
    }
    if (truncated.length) {
      lines.push("Diff text left out to keep the comparison within its size limit: " + truncated.join(", "));
    }
    if (!lines.length) return;
    lines.forEach(function (line) {
      var p = document.createElement("p");
      p.textContent = line;
      notes.appendChild(p);
    });
    notes.hidden = false;
  }

  // The file list and each file's body say what the figures above say. The
  // renderer counts the lines of the text it is given, and a file whose
  // text was left out has none: its list entry would read +0 -0 and its
  // body "File without changes". Each entry takes its counts from the
  // comparison instead, and a file left out says so where its diff would
  // be. The renderer draws one wrapper and one list entry per file, in the
  // order of the text.
  function annotate(files) {
    var wrappers = output.querySelectorAll(".d2h-file-wrapper");
    var entries = output.querySelectorAll(".d2h-file-list-line");
    if (wrappers.length !== files.length || entries.length !== files.length) return;
    files.forEach(function (f, i) {
      var added = entries[i].querySelector(".d2h-lines-added");
      var deleted = entries[i].querySelector(".d2h-lines-deleted");
      if (added) added.textContent = "+" + formatCount(f.lines_added);
      if (deleted) deleted.textContent = "-" + formatCount(f.lines_deleted);
      if (!f.truncated) return;
      var body = wrappers[i].querySelector(".d2h-files-diff");
      if (!body) return;
      var note = document.createElement("p");
      note.className = "diff-too-large px-4 py-3 text-sm text-gray-700 dark:text-gray-200";
      note.textContent = "This file's diff is too large to show: " + formatCount(f.lines_added) + " lines added, " +
        formatCount(f.lines_deleted) + " deleted.";
      body.replaceWith(note);
    });
  }

  function show(result) {
    // Marks of when the result arrived and when it was drawn, for the
    // browser checks to time the drawing by.
    performance.mark("diff-received");
    loading.hidden = true;
    showFigure("stat-changed", result.files_changed);
    showFigure("stat-added", result.files_added);
    showFigure("stat-deleted", result.files_deleted);
    showFigure("stat-lines-added", result.total_added);
    showFigure("stat-lines-deleted", result.total_deleted);
    stats.hidden = false;
    explain(result.files || []);
    var text = unifiedText(result.files || []);
    if (text === "") {
      empty.hidden = false;
      return;
    }
    var ui = new window.Diff2HtmlUI(output, text, {
      drawFileList: true,
      fileListToggle: true,
      fileListStartVisible: true,
      fileContentToggle: true,
      matching: "lines",
      outputFormat: "side-by-side",
      synchronisedScroll: true,
      highlight: true,
      renderNothingWhenEmpty: false,
    });
    ui.draw();
    annotate(result.files || []);
    performance.mark("diff-drawn");
    // Colouring the code waits for the drawn diff to be painted, so a
    // large comparison is readable before it is highlighted.
    requestAnimationFrame(function () {
      setTimeout(function () {
        ui.highlightCode();
        performance.mark("diff-highlighted");
      }, 0);
    });
  }

  function load(retry) {
    fetch(page.getAttribute("data-api"))
      .then(function (resp) {
        if (resp.ok) return resp.json().then(show);
        return resp.text().then(function (body) {
          if (!isBusy(resp, body)) {
            console.error("Failed to load diff:", resp.status, body);
            fail(refusal(resp.status, body));
            return;
          }
          if (retry >= busyRetries) {
            console.error("Failed to load diff:", body);
            fail("The server is still busy comparing other versions; try again later.");
            return;
          }
          var wait = busyWait(resp);
          loadingText.textContent = "The server is busy comparing other versions; retrying in " + wait + " s (retry " +
            (retry + 1) + " of " + busyRetries + ")\u2026";
          setTimeout(function () { load(retry + 1); }, wait * 1000);
        });
      })
      .catch(function (err) {
        console.error("Failed to load diff:", err);
        fail("The diff could not be loaded: " + err.message + ".");
      });
  }

  load(0);
})();
