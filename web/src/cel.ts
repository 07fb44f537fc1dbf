// Filters the service's list endpoints accept; values are single-quoted.
export const celText = (v: string) => `'${v.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;
export const celIn = (field: string, values: string[]) => `${field} in [${values.map(celText).join(',')}]`;
