// Shows a unified diff (git's) file by file, with added, removed and hunk
// lines marked. A large diff is put on the page a slice at a time, so that
// the page stays responsive while it grows.
import { clear, el, visible } from '/app/static/common.js';

const SLICE = 1500;  // lines put on the page per turn

function kindOf(line) {
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+++ ') || line.startsWith('--- ')) return 'meta';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'del';
  if (/^(diff --git |index |new file mode|deleted file mode|old mode|new mode|similarity index|rename |copy |Binary files )/.test(line)) return 'meta';
  return '';
}

function pathOf(header) {
  const m = /^diff --git a\/(.*) b\/(.*)$/.exec(header);
  return m ? m[2] : header.replace(/^diff --git /, '');
}

// Splits the diff into files: [{path, lines: [[kind, text]…], adds, dels}].
export function parseDiff(text) {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const files = [];
  let file = null;
  for (const line of lines) {
    if (line.startsWith('diff --git ') || !file) {
      file = { path: line.startsWith('diff --git ') ? pathOf(line) : 'changes', lines: [], adds: 0, dels: 0 };
      files.push(file);
    }
    const kind = kindOf(line);
    if (kind === 'add') file.adds++;
    if (kind === 'del') file.dels++;
    file.lines.push([kind, line]);
  }
  return files;
}

// Puts the diff into box (and its totals into stats); returns a promise that
// settles when every line is on the page.
export function renderDiff(text, box, stats) {
  clear(box);
  const cut = text.endsWith('\n[cut]');
  const files = parseDiff(cut ? text.slice(0, -6) : text);
  let adds = 0;
  let dels = 0;
  for (const f of files) {
    adds += f.adds;
    dels += f.dels;
  }
  if (stats) {
    clear(stats).append(
      `${files.length} ${files.length === 1 ? 'file' : 'files'} changed, `,
      el('span', { class: 'adds' }, `+${adds}`), ' ', el('span', { class: 'dels' }, `\u2212${dels}`),
      cut ? ' \u00b7 the diff was cut; the whole of it is on the branch' : '');
  }
  const work = [];
  for (const f of files) {
    const lines = el('div', { class: 'lines' });
    box.append(el('details', { open: true, 'data-path': f.path },
      el('summary', {}, el('span', { class: 'path' }, f.path), el('span', { class: 'adds' }, `+${f.adds}`), el('span', { class: 'dels' }, `\u2212${f.dels}`)),
      lines));
    work.push({ lines, rows: f.lines, at: 0 });
  }
  return new Promise((resolve) => {
    const step = () => {
      let budget = SLICE;
      while (budget > 0 && work.length) {
        const w = work[0];
        const frag = document.createDocumentFragment();
        const end = Math.min(w.rows.length, w.at + budget);
        for (let i = w.at; i < end; i++) {
          const [kind, line] = w.rows[i];
          const row = document.createElement('div');
          row.className = kind ? `ln ${kind}` : 'ln';
          row.textContent = visible(line);
          frag.append(row);
        }
        w.lines.append(frag);
        budget -= end - w.at;
        w.at = end;
        if (w.at >= w.rows.length) work.shift();
      }
      if (work.length) {
        setTimeout(step, 0);
      } else {
        box.dataset.rendered = 'true';
        resolve();
      }
    };
    step();
  });
}
