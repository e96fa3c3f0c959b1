import "./style.css";
import { Workbench } from "./workbench";

const workbench = new Workbench();
document.body.append(workbench.el);
workbench.start();
