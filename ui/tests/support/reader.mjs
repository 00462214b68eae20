// The program's real argument reader (the build's command_keys program, named
// by CTest in KORVEL_COMMAND_KEYS): reads calls exactly as the dispatcher
// does before a command runs, so a key the view names differently from the
// command is a refusal here, not a silent success of the fake bridge.
import { spawnSync } from 'node:child_process';

export const READER = process.env.KORVEL_COMMAND_KEYS ?? null;

function run(args, input) {
  const done = spawnSync(READER, args, { input, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (done.error) throw done.error;
  if (done.status !== 0) throw new Error(`${READER} ended with status ${done.status}: ${done.stderr}`);
  return done.stdout;
}

/** Every command of the table with its keys: { name: [{ key, required }] }. */
export function commandTable() {
  return JSON.parse(run(['--table'], ''));
}

/**
 * The problems the real reader finds in calls [name, args]: an unknown command,
 * a refusal (the text the page would get) or a key the command never reads.
 */
export function readerProblems(calls) {
  if (calls.length === 0) return [];
  const input = calls.map(([name, args]) => JSON.stringify({ name, args: args ?? {} })).join('\n') + '\n';
  const verdicts = run([], input).trim().split('\n').map((line) => JSON.parse(line));
  const problems = [];
  verdicts.forEach((v, i) => {
    const [name, args] = calls[i];
    const shown = `${name}(${JSON.stringify(args ?? {})})`;
    if (!v.known) problems.push(`${shown}: no such command`);
    else if (v.refusal) problems.push(`${shown}: ${v.refusal}`);
    if (v.unknownKeys.length) problems.push(`${shown}: keys the command never reads: ${v.unknownKeys.join(', ')}`);
  });
  return problems;
}
