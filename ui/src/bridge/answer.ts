// Reading a CommandResult the way every view does: `data` when the call
// succeeded and carried one, otherwise the answer's own error text.
import type { CommandResult } from './types';

export type Answer<T> = CommandResult<T> | null | undefined;

/** The answer's data when `success` is true and `data` is present, else null. */
export function dataOf<T>(answer: Answer<T>): T | null {
  return answer && answer.success === true && answer.data !== null && answer.data !== undefined ? answer.data : null;
}

/** The answer's error text, or "" when it carries none. */
export function errorOf(answer: Answer<unknown>): string {
  return answer && typeof answer.error === 'string' ? answer.error : '';
}

/** Whether the call succeeded, whatever its data. */
export function succeeded(answer: Answer<unknown>): boolean {
  return !!answer && answer.success === true;
}
