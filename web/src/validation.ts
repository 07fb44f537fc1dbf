// Mistakes found as they are typed, in the words shown at the field.
import { ScopedVars } from '@grafana/data';
import { getTemplateSrv } from '@grafana/runtime';

import { CalculatedChannelQuery } from './types';

/**
 * Why a regular expression does not compile, after variables are replaced.
 * The service reads RE2; the browser's engine stands in for it, once RE2's
 * leading flags and (?P<name>) groups are put in its own terms.
 */
export function regexError(text: string, scopedVars: ScopedVars = {}): string {
  const pattern = getTemplateSrv()
    .replace(text, scopedVars, 'regex')
    .replace(/^\(\?([imsU]+)\)/, '')
    .replace(/\(\?P</g, '(?<');
  try {
    new RegExp(pattern, 'u');
    return '';
  } catch (e) {
    return `Not a regular expression: ${(e as Error).message}`;
  }
}

// Inputs are named like $1 or $speed in the expression.
const inputName = /\$\w+/g;

export interface CalculatedErrors {
  expression: string;
  references: string[];
  inputs: string[];
}

export function calculatedErrors(c: CalculatedChannelQuery): CalculatedErrors {
  const refs = c.channelReferences ?? [];
  const names = refs.map((r) => r.channelReference);
  const unknown = [...new Set(c.expression.match(inputName) ?? [])].filter((n) => !names.includes(n));
  return {
    expression: unknown.length ? `No input named ${unknown.join(', ')}` : '',
    references: names.map((n, i) =>
      !n ? 'Name the input, such as $1' : names.indexOf(n) !== i ? `${n} names two inputs` : ''
    ),
    inputs: refs.map((r) => (r.channelId || r.channelName ? '' : 'Choose the channel of this input')),
  };
}
