// Every call the views make, key by key, against the program's real command
// table: each invokeCommand(name, { ... }) in ui/src names a command of the
// table, every key it writes is one the command reads, and every key the
// command requires is written. The browser suites check, besides, every call
// their pages make against the real reader (support/harness.mjs).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { READER, commandTable, readerProblems } from './support/reader.mjs';

const SRC = fileURLToPath(new URL('../src/', import.meta.url));

function sources(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const CLOSE = { '(': ')', '[': ']', '{': '}' };

/** The end (exclusive) of the expression at `i`: the next top-level `,` or `)`. */
function expressionEnd(text, i) {
  const stack = [];
  for (; i < text.length; i += 1) {
    const c = text[i];
    if (c === "'" || c === '"' || c === '`') {
      const quote = c;
      for (i += 1; i < text.length && text[i] !== quote; i += 1) if (text[i] === '\\') i += 1;
    } else if (c in CLOSE) stack.push(CLOSE[c]);
    else if (c === ')' || c === ']' || c === '}') {
      if (stack.length === 0) return i;
      stack.pop();
    } else if (c === ',' && stack.length === 0) return i;
  }
  return i;
}

/** The top-level keys of an object literal's text ("{ a, b: x, ...rest }"), or null when it has a spread. */
function literalKeys(text) {
  const inner = text.trim().slice(1, -1);
  const keys = [];
  let i = 0;
  while (i < inner.length) {
    while (i < inner.length && /[\s,]/.test(inner[i])) i += 1;
    if (i >= inner.length) break;
    const end = expressionEnd(inner, i);
    const member = inner.slice(i, end).trim();
    if (member.startsWith('...')) return null;
    const key = /^['"]?([A-Za-z_$][\w$]*)['"]?\s*(:|$)/.exec(member);
    assert.ok(key, `cannot read the member ${member}`);
    keys.push(key[1]);
    i = end + 1;
  }
  return keys;
}

/** Every invokeCommand call in the interface's sources: { where, names, keys } (keys null: not a literal). */
function viewCalls() {
  const calls = [];
  for (const file of sources(SRC)) {
    if (file.includes(`${join('src', 'bridge')}`)) continue;
    const text = readFileSync(file, 'utf8');
    const pattern = /\binvokeCommand\s*(<)?/g;
    let match;
    while ((match = pattern.exec(text))) {
      let i = match.index + match[0].length;
      if (match[1]) {
        // Skip the type argument, angle brackets nested.
        for (let depth = 1; depth > 0 && i < text.length; i += 1) {
          if (text[i] === '<') depth += 1;
          else if (text[i] === '>' && text[i - 1] !== '=') depth -= 1;
        }
      }
      while (/\s/.test(text[i])) i += 1;
      if (text[i] !== '(') continue; // the import, not a call
      i += 1;
      const nameEnd = expressionEnd(text, i);
      const names = [...text.slice(i, nameEnd).matchAll(/'([a-z_]+)'/g)].map((m) => m[1]);
      const line = text.slice(0, match.index).split('\n').length;
      const where = `${relative(SRC, file)}:${line}`;
      assert.ok(names.length > 0, `${where}: the command name is not written out`);
      let keys = [];
      if (text[nameEnd] === ',') {
        let j = nameEnd + 1;
        while (/\s/.test(text[j])) j += 1;
        const argEnd = expressionEnd(text, j);
        const arg = text.slice(j, argEnd).trim();
        keys = arg === '' ? [] : arg.startsWith('{') ? literalKeys(arg) : null;
      }
      calls.push({ where, names, keys });
    }
  }
  return calls;
}

describe('calls of the views against the command table', { skip: READER ? false : 'KORVEL_COMMAND_KEYS names no reader' }, () => {
  test('every call names a command and writes exactly the keys it reads', () => {
    const table = commandTable();
    const calls = viewCalls();
    assert.ok(calls.length > 40, `only ${calls.length} calls found in the views`);
    const problems = [];
    for (const { where, names, keys } of calls) {
      for (const name of names) {
        const wanted = table[name];
        if (!wanted) {
          problems.push(`${where}: ${name} is no command`);
          continue;
        }
        if (keys === null) {
          problems.push(`${where}: ${name} is called with arguments that are not an object literal`);
          continue;
        }
        for (const key of keys)
          if (!wanted.some((k) => k.key === key)) problems.push(`${where}: ${name} never reads the key ${key}`);
        for (const k of wanted)
          if (k.required && !keys.includes(k.key)) problems.push(`${where}: ${name} requires the key ${k.key}`);
      }
    }
    assert.deepEqual(problems, []);
  });

  test('the reader refuses a misnamed key with the text the page would show', () => {
    assert.deepEqual(readerProblems([['clear_logs', { olderThanDays: 30 }]]), []);
    assert.deepEqual(readerProblems([['clear_logs', { days: 30 }]]), [
      'clear_logs({"days":30}): invalid args `olderThanDays` for command `clear_logs`: command clear_logs missing required key olderThanDays',
      'clear_logs({"days":30}): keys the command never reads: days',
    ]);
    assert.deepEqual(readerProblems([['no_such_command', {}]]), ['no_such_command({}): no such command']);
  });
});
