// Flex boxes of our own: @grafana/ui's Stack is missing in older Grafana.
import React from 'react';

interface Props {
  direction?: 'row' | 'column';
  gap?: number;
  children?: React.ReactNode;
}

export function Stack({ direction = 'row', gap = 1, children }: Props) {
  return (
    <div style={{ display: 'flex', flexDirection: direction, gap: `${gap * 8}px`, flexWrap: 'wrap' }}>{children}</div>
  );
}
