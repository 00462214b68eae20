// The tables of the report-like views: a scrolling frame, one heading row and
// the rows the view renders; and the figure-with-caption tiles above them.
import type { ReactNode } from 'react';

interface DataTableProps {
  headings: readonly ReactNode[];
  children: ReactNode;
  /** The frame's and the table's classes (the views' own looks). */
  wrapClass?: string;
  tableClass?: string;
}

export function DataTable({ headings, children, wrapClass = 'report-table-wrap', tableClass = 'report-table' }: DataTableProps) {
  return (
    <div className={wrapClass}>
      <table className={tableClass}>
        <thead>
          <tr>
            {headings.map((h, i) => (
              <th key={i}>{h}</th>
            ))}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

/** One figure with its caption. */
export function Stat({ value, label }: { value: ReactNode; label: ReactNode }) {
  return (
    <div className="report-stat">
      <div className="report-stat-value">{value}</div>
      <div className="report-stat-label">{label}</div>
    </div>
  );
}
